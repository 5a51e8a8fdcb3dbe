#pragma once

#include <string>
#include <string_view>

namespace haldrin::core {

// The log box as a copy run sees it: it can be emptied and it takes one line after another.
class Log {
  public:
    virtual ~Log() = default;
    virtual void Clear() = 0;
    // Adds `line`, which carries its own line end, after what the box holds.
    virtual void AddLine(std::string_view line) = 0;
};

// A log held in memory.
class MemoryLog : public Log {
  public:
    void Clear() override { text_.clear(); }
    void AddLine(std::string_view line) override { text_ += line; }
    const std::string& Text() const noexcept { return text_; }

  private:
    std::string text_;
};

}  // namespace haldrin::core
