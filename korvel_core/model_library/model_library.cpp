#include "model_library.hpp"

namespace korvel::model {

std::unique_ptr<Library> open_library() { throw Error("the model library is not built yet"); }

}  // namespace korvel::model
