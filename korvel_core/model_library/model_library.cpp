#include "model_library.hpp"

namespace korvel::model {

}  // namespace korvel::model
