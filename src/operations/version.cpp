#include "kiv/version.h"

namespace kiv {

std::string_view version() {
    return KIV_VERSION_TEXT;
}

}  // namespace kiv
