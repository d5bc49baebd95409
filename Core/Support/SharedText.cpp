/*
 * Creates and frees the counted blocks behind SharedText; an empty text allocates none.
 */
#include "Core/Support/SharedText.h"

#include <ostream>

namespace kestrovane {

SharedText::SharedText(std::string text) {
    if (!text.empty()) block_ = new Block{{1}, std::move(text)};
}

const std::string& SharedText::none() noexcept {
    static const std::string none;
    return none;
}

// fetch_sub gives the count before the subtraction, so 1 means the last holder; acq_rel orders the
// other holders' reads before the delete.
void SharedText::release() noexcept {
    if (block_ && block_->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block_;
    block_ = nullptr;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.view(); }

}  // namespace kestrovane
