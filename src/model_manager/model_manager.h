#pragma once
// Public surface of the model manager: catalogues and lists, the models folder and persisted
// choices, download addresses, downloads and archive extraction, and the ONNX required-files
// check.
#include "model_manager/catalogue.h"
#include "model_manager/download.h"
#include "model_manager/download_urls.h"
#include "model_manager/extraction.h"
#include "model_manager/models_folder.h"
#include "model_manager/required_files.h"
