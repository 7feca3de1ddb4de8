#include "platform/memory.h"

namespace kiv {

void return_large_blocks_to_the_system() {
    // Nothing to do: the Windows heap takes blocks above 512 KiB straight from the system and gives
    // them back when they are freed.
}

}  // namespace kiv
