/*
 * Keeps a growing text whose values can share one buffer, each showing only its first size_ bytes,
 * so an append at the buffer's end leaves the others' text unchanged.
 */
#include "haldrin/core/LogText.h"

#include <utility>

namespace haldrin::core {

LogText::LogText(std::string text)
    : buffer_(std::make_shared<std::string>(std::move(text))), size_(buffer_->size()) {}

std::string_view LogText::view() const noexcept {
    if (!buffer_) return {};
    // An append through any sharing value may reallocate the buffer and invalidate this view.
    return std::string_view(buffer_->data(), size_);
}

void LogText::append(std::string_view more) {
    if (more.empty()) return;
    if (!buffer_ || buffer_->size() != size_) {
        // Another value has already grown the shared buffer past this one: take a private copy.
        auto own = std::make_shared<std::string>();
        own->reserve(size_ + more.size());
        own->append(view());
        buffer_ = std::move(own);
    }
    buffer_->append(more);
    size_ = buffer_->size();
}

bool LogText::Extends(const LogText& earlier) const noexcept {
    if (earlier.size_ == 0) return true;
    // Compares buffers, not characters: equal texts built separately give false.
    return buffer_ && buffer_ == earlier.buffer_ && size_ >= earlier.size_;
}

}  // namespace haldrin::core
