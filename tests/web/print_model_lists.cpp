// Prints the backend's two model lists as the page receives them, for a models folder with
// nothing downloaded: {"speech": list_models, "cleanup": list_formatting_models}. The browser
// tests answer the page's list commands from this, so the page is tested on the real catalogue.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "model_manager/catalogue.h"

int main() {
    std::string folder = (std::filesystem::temp_directory_path() / "voxtrel-model-lists-XXXXXX").string();
    if (!mkdtemp(folder.data())) return 1;
    setenv("VOXTREL_DATA_DIR", folder.c_str(), 1);
    voxtrel::Json lists = voxtrel::Json::object();
    lists["speech"] = voxtrel::model_manager::to_json(voxtrel::model_manager::list_models());
    lists["cleanup"] = voxtrel::model_manager::to_json(voxtrel::model_manager::list_formatting_models());
    std::filesystem::remove_all(folder);
    std::puts(lists.dump().c_str());
    return 0;
}
