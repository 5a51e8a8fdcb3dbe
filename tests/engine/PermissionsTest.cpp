// Permissions: read-only folders as root sees them, and POSIX ACLs, kept or, where the disk
// refuses them, never granting more than the source did.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "CopyEngineSafetyTest.h"
#include "Entries.h"
#include "ScriptedCalls.h"
#include "TreeState.h"

namespace haldrin::engine {
namespace {

using namespace haldrin::testing;

// ---- Read-only folders ----

// Root may write into any folder, so it never opens one up; a new folder gets its final mode
// before anything is written into it. (How an unprivileged run refills read-only folders is in
// CopyEngineUnprivilegedTest.)
TEST_F(CopyEngineSafetyTest, RootLeavesReadOnlyFoldersReadOnlyThroughout) {
    if (::geteuid() != 0) GTEST_SKIP() << "about runs as root";
    for (const char* folder : {"ro", "fresh"}) {
        MakeFolder(S(folder));
        MakeFile(S(folder) + "/x.txt", "new");
        SetMode(S(folder), 0555);
    }
    MakeFolder(D("ro"));
    MakeFile(D("ro/x.txt"), "old");
    SetMode(D("ro"), 0555);
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;  // folder, what was done
    ScriptedCalls calls;
    calls.fchmod = [&](int fd, mode_t mode) {
        const std::lock_guard lock(mutex);
        events.emplace_back(PathOf(fd), "mode " + std::to_string(mode & 0777));
        return ::fchmod(fd, mode);
    };
    calls.openat = [&](int dir, const char* name, int flags, mode_t mode) {
        if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
            const std::lock_guard lock(mutex);
            events.emplace_back(PathOf(dir), "write");
        }
        return ::openat(dir, name, flags, mode);
    };

    CopyFolders();

    EXPECT_EQ(ReadTree(dst_), ReadTree(src_));
    std::vector<std::string> ro;
    std::vector<std::string> fresh;
    for (const auto& [folder, what] : events) {
        if (folder == D("ro")) ro.push_back(what);
        if (folder == D("fresh")) fresh.push_back(what);
    }
    EXPECT_EQ(ro, (std::vector<std::string>{"write", "mode " + std::to_string(0555)}));
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(fresh.front(), "mode " + std::to_string(0555));
}

std::string Xattr(const std::string& path, const char* name) {
    std::string value(4096, '\0');
    const ssize_t n = ::lgetxattr(path.c_str(), name, value.data(), value.size());
    if (n < 0) return "";
    value.resize(static_cast<std::size_t>(n));
    return value;
}

// ---- ACLs ----

// Runs setfacl with `arguments` on `path`; false where there is no setfacl or the disk keeps
// no ACLs.
bool SetFacl(const std::string& arguments, const std::string& path) {
    const std::string command = "setfacl " + arguments + " '" + path + "' 2>/dev/null";
    return std::system(command.c_str()) == 0;
}

constexpr const char* kAccess = "system.posix_acl_access";
constexpr const char* kDefault = "system.posix_acl_default";

// As cp --preserve=mode does: the access ACL of files and folders and a folder's default ACL;
// a copy into a folder whose default ACL would hand it more does not keep what it inherited.
TEST_F(CopyEngineSafetyTest, KeepsAccessAndDefaultAcls) {
    MakeFolder(S("a"));
    MakeFile(S("a/shared.txt"), "shared with nobody", 0600);
    MakeFile(S("a/plain.txt"), "no ACL", 0600);
    MakeFolder(S("b"));
    MakeFile(S("b/plain.txt"), "no ACL either", 0640);
    if (!SetFacl("-m u:nobody:rw", S("a/shared.txt"))) GTEST_SKIP() << "no ACLs here";
    ASSERT_TRUE(SetFacl("-m u:nobody:rx", S("a")));
    ASSERT_TRUE(SetFacl("-d -m u:nobody:rwx", S("a")));
    MakeFolder(D("b"));
    ASSERT_TRUE(SetFacl("-d -m u:nobody:rwx", D("b")));

    CopyFolders();

    for (const char* entry : {"a", "a/shared.txt"}) {
        SCOPED_TRACE(entry);
        EXPECT_NE(Xattr(S(entry), kAccess), "");
        EXPECT_EQ(Xattr(D(entry), kAccess), Xattr(S(entry), kAccess));
    }
    EXPECT_NE(Xattr(S("a"), kDefault), "");
    EXPECT_EQ(Xattr(D("a"), kDefault), Xattr(S("a"), kDefault));
    EXPECT_EQ(Xattr(D("a/plain.txt"), kAccess), "");
    EXPECT_EQ(Xattr(D("b/plain.txt"), kAccess), "") << "the copy kept an inherited ACL";
    EXPECT_EQ(ReadTree(D("a")), ReadTree(S("a")));
    EXPECT_EQ(ReadEntry(D("b/plain.txt")), ReadEntry(S("b/plain.txt")));
}

struct AclCase {
    const char* name;
    mode_t mode;        // before the ACL is set
    const char* acl;    // setfacl -m
    mode_t withAcl;     // what st_mode says with the ACL
    mode_t withoutAcl;  // what the copy may have without it
};

void PrintTo(const AclCase& c, std::ostream* out) { *out << c.name; }

class AclRefusedTest : public CopyEngineSafetyTest,
                       public ::testing::WithParamInterface<AclCase> {};

// Where the destination keeps no ACL, the group bits of st_mode (the ACL's mask) must not be
// handed to the owning group: the copy gets the group's own entry under the mask.
TEST_P(AclRefusedTest, WithoutTheAclTheCopyGrantsNoMoreThanTheSource) {
    const AclCase& c = GetParam();
    MakeFile(S("x.txt"), "guarded", c.mode);
    if (!SetFacl("-m " + std::string(c.acl), S("x.txt"))) GTEST_SKIP() << "no ACLs here";
    ASSERT_EQ(LStat(S("x.txt")).st_mode & 07777, c.withAcl);
    ScriptedCalls calls;
    calls.fsetxattr = [](int, const char*, const void*, std::size_t, int) {
        errno = ENOTSUP;
        return -1;
    };

    CopyFiles();

    EXPECT_EQ(LStat(D("x.txt")).st_mode & 07777, c.withoutAcl);
    EXPECT_EQ(Xattr(D("x.txt"), kAccess), "");
    EXPECT_EQ(ReadFile(D("x.txt")), "guarded");
}

const AclCase kAclCases[] = {
    {"OneUserOnAPrivateFile", 0600, "u:nobody:rw", 0660, 0600},
    {"OneUserBesideAReadingGroup", 0640, "u:nobody:rw", 0660, 0640},
    {"MaskNarrowerThanTheGroup", 0664, "u:nobody:rw,m::r", 0644, 0644},
};

INSTANTIATE_TEST_SUITE_P(Acls, AclRefusedTest, ::testing::ValuesIn(kAclCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace haldrin::engine
