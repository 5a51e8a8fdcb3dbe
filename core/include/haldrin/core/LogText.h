#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace haldrin::core {

// The whole text of a log box as one value. Copies share one growing buffer, and appending to
// the copy that reaches the end of that buffer extends it in place, so a run that reads the
// box's text, appends a line and writes it back pays for the line, not for the whole text.
// A value never changes once made except through its own append.
class LogText {
  public:
    LogText() = default;
    explicit LogText(std::string text);
    LogText(const char* text) : LogText(std::string(text)) {}

    std::string_view view() const noexcept;
    std::string str() const { return std::string(view()); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    void append(std::string_view more);

    // True when this text is `earlier` followed by zero or more characters, known without
    // comparing them: both views share a buffer whose first earlier.size() bytes never change.
    bool Extends(const LogText& earlier) const noexcept;

    friend bool operator==(const LogText& a, const LogText& b) noexcept {
        return a.view() == b.view();
    }

  private:
    std::shared_ptr<std::string> buffer_;
    std::size_t size_ = 0;
};

// The log box as a copy run sees it: read its whole text, replace its whole text.
class LogBox {
  public:
    virtual ~LogBox() = default;
    virtual LogText ReadText() = 0;
    virtual void ReplaceText(const LogText& text) = 0;
};

// A log box held in memory.
class MemoryLogBox : public LogBox {
  public:
    LogText ReadText() override { return text_; }
    void ReplaceText(const LogText& text) override { text_ = text; }
    const LogText& text() const noexcept { return text_; }

  private:
    LogText text_;
};

}  // namespace haldrin::core
