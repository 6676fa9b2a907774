// Loads a geo model that isn't there, through the public header alone: the
// library's own error proves it linked and ran.
#include <iostream>

#include "model_library.hpp"

int main() {
  korvel::model::prepare_process();  // first, as every program that uses the library does
  try {
    korvel::model::load_geo_files({"no-such-model.onnx", "no-such-labels.txt"});
  } catch (const korvel::model::Error& error) {
    std::cout << "refused: " << error.what() << "\n";
    return 0;
  }
  std::cout << "a missing model loaded\n";
  return 1;
}
