#include "RecordingFileSystem.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include "haldrin/base/Failure.h"

namespace haldrin::testing {
namespace {

std::string Overwrite(bool overwrite) { return overwrite ? " overwrite" : ""; }

class RecordingItem : public core::FileSystemItem {
  public:
    RecordingItem(RecordingFileSystem& log, std::unique_ptr<core::FileSystemItem> inner)
        : log_(log), inner_(std::move(inner)) {}
    std::string Name() const override {
        std::string name = inner_->Name();
        log_.enter("Name " + name);
        return name;
    }

  private:
    RecordingFileSystem& log_;
    std::unique_ptr<core::FileSystemItem> inner_;
};

class RecordingFolder : public core::Folder {
  public:
    RecordingFolder(RecordingFileSystem& log, std::unique_ptr<core::Folder> inner)
        : log_(log), inner_(std::move(inner)) {}
    core::ItemList SubFolders() override {
        log_.enter("SubFolders");
        return wrap(inner_->SubFolders());
    }
    core::ItemList Files() override {
        log_.enter("Files");
        return wrap(inner_->Files());
    }

  private:
    core::ItemList wrap(core::ItemList items) {
        for (auto& item : items) item = std::make_unique<RecordingItem>(log_, std::move(item));
        return items;
    }

    RecordingFileSystem& log_;
    std::unique_ptr<core::Folder> inner_;
};

class RecordingObject : public core::FileSystemObject {
  public:
    RecordingObject(RecordingFileSystem& log, std::unique_ptr<core::FileSystemObject> inner)
        : log_(log), inner_(std::move(inner)) {}
    std::unique_ptr<core::Folder> GetFolder(const std::string& path) override {
        log_.enter("GetFolder " + path);
        return std::make_unique<RecordingFolder>(log_, inner_->GetFolder(path));
    }
    bool IsSameFolder(const std::string& a, const std::string& b) override {
        log_.enter("IsSameFolder " + a + ", " + b);
        return inner_->IsSameFolder(a, b);
    }
    void PrepareCopy(const std::string& folders, const std::string& files,
                     const std::string& destination, bool overwrite) override {
        log_.enter("PrepareCopy " + folders + " + " + files + " -> " + destination +
                   Overwrite(overwrite));
        inner_->PrepareCopy(folders, files, destination, overwrite);
    }
    void CopyFolder(const std::string& source, const std::string& destination,
                    bool overwrite) override {
        log_.enter("CopyFolder " + source + " -> " + destination + Overwrite(overwrite));
        inner_->CopyFolder(source, destination, overwrite);
    }
    void CopyFile(const std::string& source, const std::string& destination,
                  bool overwrite) override {
        log_.enter("CopyFile " + source + " -> " + destination + Overwrite(overwrite));
        inner_->CopyFile(source, destination, overwrite);
    }

  private:
    RecordingFileSystem& log_;
    std::unique_ptr<core::FileSystemObject> inner_;
};

}  // namespace

std::unique_ptr<core::FileSystemObject> RecordingFileSystem::Create() {
    enter("Create");
    return std::make_unique<RecordingObject>(*this, inner_.Create());
}

void RecordingFileSystem::enter(std::string call) {
    calls_.push_back(std::move(call));
    const std::string entered = calls_.back();
    if (observer_) observer_(entered);
    if (failPrefix_ && entered.starts_with(*failPrefix_) && ++seen_ == failOccurrence_) {
        throw Failure("injected failure", entered, Errno(EIO));
    }
}

std::vector<std::string> RecordingFileSystem::callsStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& call : calls_) {
        if (call.rfind(prefix, 0) == 0) out.push_back(call);
    }
    return out;
}

}  // namespace haldrin::testing
