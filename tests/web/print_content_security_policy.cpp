// Prints the page's content security policy, so the browser tests serve the page with the
// header the app's shell sends, from the one definition.
#include <cstdio>

#include "main/config.h"

int main() {
    std::puts(voxtrel::main::content_security_policy().c_str());
    return 0;
}
