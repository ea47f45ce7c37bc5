#include "core/io/replacing_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "temp_dir_test.h"

namespace tarvex::io {
namespace {

namespace fs = std::filesystem;

/// Runs each test once with unnamed temporaries and exchanging renames, and once with the named
/// temporaries and hard-link backups that file systems without either get, each in a folder of
/// its own.
class ReplacingFileTest : public tarvex::test::TempDirTest {
 protected:
  template <class F>
  void for_both_kinds(F&& body) {
    for (const bool named : {false, true}) {
      SCOPED_TRACE(named ? "named temporaries" : "unnamed temporaries");
      struct Reset {
        ~Reset() {
          ReplacingFile::force_named_temporaries(false);
          ReplacingFile::force_link_backups(false);
        }
      } reset;
      ReplacingFile::force_named_temporaries(named);
      ReplacingFile::force_link_backups(named);
      folder_ = dir_ / (named ? "named" : "unnamed");
      fs::create_directories(folder_);
      body(named);
    }
  }
  std::string at(const std::string& name) const { return (folder_ / name).string(); }
  std::set<std::string> listing() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.insert(e.path().filename().string());
    return out;
  }
  /// Whether this folder's file system makes unnamed files at all.
  bool unnamed_supported() const {
    const int fd = ::open(folder_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }
  static void put(ReplacingFile& f, const std::string& s) { f.write(s.data(), s.size()); }
  static ino_t inode_of(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  static std::string text_of(const std::string& p) {
    const Bytes b = read_file(p);
    return std::string(b.begin(), b.end());
  }

  fs::path folder_;
};

TEST_F(ReplacingFileTest, OldContentStaysUntilTheCommitAndNothingElseRemains) {
  for_both_kinds([&](bool named) {
    const std::string p = at("t.bin");
    write_file(p, {'o', 'l', 'd'});
    {
      ReplacingFile f(p);
      put(f, "dropped");
      EXPECT_EQ(text_of(p), "old");
      // The named temporary is visible next to the target; the unnamed one is not.
      if (named) {
        EXPECT_EQ(listing().size(), 2u);
      } else if (unnamed_supported()) {
        EXPECT_EQ(listing(), std::set<std::string>{"t.bin"});
      }
    }
    EXPECT_EQ(text_of(p), "old");
    EXPECT_EQ(listing(), std::set<std::string>{"t.bin"});

    ReplacingFile f(p);
    put(f, "new");
    f.commit();
    EXPECT_EQ(text_of(p), "new");

    ReplacingFile g(at("fresh.bin"));  // a target that does not exist yet
    put(g, "fresh");
    g.commit();
    EXPECT_EQ(text_of(at("fresh.bin")), "fresh");
    EXPECT_EQ(listing(), (std::set<std::string>{"t.bin", "fresh.bin"}));
  });
}

TEST_F(ReplacingFileTest, ModeBitsAndLinksAreKept) {
  for_both_kinds([&](bool) {
    const std::string p = at("t.bin");
    write_file(p, {'a'});
    ::chmod(p.c_str(), 0604);
    const std::string link = at("link.bin");
    fs::create_symlink(p, link);
    ReplacingFile f(link);
    put(f, "through the link");
    f.commit();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(text_of(p), "through the link");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);

    const mode_t mask = ::umask(0027);
    ReplacingFile g(at("new.bin"));
    g.commit();
    ::umask(mask);
    ASSERT_EQ(::stat(at("new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0666 before the process's mask, as for any new file
    EXPECT_EQ(listing(), (std::set<std::string>{"t.bin", "link.bin", "new.bin"}));
  });
}

TEST_F(ReplacingFileTest, FailuresRaiseTheSystemTextAndLeaveNoTemporary) {
  for_both_kinds([&](bool) {
    EXPECT_EQ(os_error_of([&] { ReplacingFile f(at("missing/t.bin")); }), "No such file or directory (os error 2)");
    write_file(at("plain"), {});
    EXPECT_EQ(os_error_of([&] { ReplacingFile f(at("plain/t.bin")); }), "Not a directory (os error 20)");
    EXPECT_EQ(os_error_of([&] { ReplacingFile f(folder_.string()); }), "Is a directory (os error 21)");

    // A write beyond the file size limit fails; the old file stays and the temporary goes.
    const std::string p = at("t.bin");
    write_file(p, {'o', 'l', 'd'});
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string written = os_error_of([&] {
      ReplacingFile f(p);
      put(f, std::string(8192, 'x'));
      f.commit();
    });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(written, "File too large (os error 27)");
    EXPECT_EQ(text_of(p), "old");

    // The target turned into a folder before the commit: the rename fails and its source goes.
    const std::string q = at("later");
    const std::string committed = os_error_of([&] {
      ReplacingFile f(q);
      put(f, "x");
      fs::create_directory(q);
      f.commit();
    });
    EXPECT_EQ(committed, "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(q));
    EXPECT_TRUE(fs::is_empty(q));
    EXPECT_EQ(listing(), (std::set<std::string>{"plain", "t.bin", "later"}));
  });
}

TEST_F(ReplacingFileTest, ARelativeTargetStaysInTheFolderOfItsStart) {
  const fs::path cwd = fs::current_path();
  struct Back {
    fs::path to;
    ~Back() { fs::current_path(to); }
  } back{cwd};
  for_both_kinds([&](bool) {
    const fs::path moved = folder_ / "moved";
    fs::create_directory(moved);
    fs::current_path(folder_);
    write_file(at("old.bin"), {'o', 'l', 'd'});
    ReplacingFile replaced("old.bin");
    ReplacingFile created("new.bin");
    fs::current_path(moved);  // the temporaries, the names and the renames stay where they began
    put(replaced, "replaced");
    put(created, "created");
    replaced.commit();
    created.commit();
    EXPECT_EQ(text_of(at("old.bin")), "replaced");
    EXPECT_EQ(text_of(at("new.bin")), "created");
    EXPECT_EQ(listing(), (std::set<std::string>{"moved", "old.bin", "new.bin"}));
    EXPECT_TRUE(fs::is_empty(moved));

    // Dropped after the move: nothing is left in either folder.
    fs::current_path(folder_);
    {
      ReplacingFile dropped("dropped.bin");
      fs::current_path(moved);
    }
    EXPECT_EQ(listing(), (std::set<std::string>{"moved", "old.bin", "new.bin"}));
    EXPECT_TRUE(fs::is_empty(moved));
  });
}

TEST_F(ReplacingFileTest, ExistingFilesWithTheLongestNamesAreReplaced) {
  for_both_kinds([&](bool) {
    // The temporary's name adds 14 bytes to the target's; NAME_MAX counts bytes, so a name of
    // two-byte characters is cut between characters.
    std::string accents;
    for (int i = 0; i < 127; ++i) accents += "\xc3\xa9";
    const std::vector<std::string> names = {std::string(242, 'a'), std::string(255, 'b'), accents + "c"};
    std::set<std::string> all;
    for (const std::string& name : names) {
      ASSERT_LE(name.size(), 255u);
      write_file(at(name), {'o', 'l', 'd'});
      all.insert(name);
      ReplacingFile f(at(name));
      put(f, "new");
      f.commit();
      EXPECT_EQ(text_of(at(name)), "new");
    }
    // Placed together, each old file is kept under a hidden name of its own until the end.
    ReplacingFile a(at(names[1])), b(at(names[2]));
    put(a, "a");
    put(b, "b");
    a.finish();
    b.finish();
    OutputGroup group;
    group.place(a);
    group.place(b);
    group.keep();
    EXPECT_EQ(text_of(at(names[1])) + text_of(at(names[2])), "ab");
    EXPECT_EQ(listing(), all);
  });
}

TEST_F(ReplacingFileTest, AGroupTakesBackWhatItPlacedWhenALaterFileFails) {
  for_both_kinds([&](bool) {
    write_file(at("old.bin"), {'o', 'l', 'd'});
    const ino_t old_inode = inode_of(at("old.bin"));
    {
      ReplacingFile replaced(at("old.bin")), created(at("new.bin")), failing(at("later"));
      for (ReplacingFile* f : {&replaced, &created, &failing}) {
        put(*f, "x");
        f->finish();
      }
      fs::create_directory(at("later"));  // the last target turns into a folder
      const std::string error = os_error_of([&] {
        OutputGroup group;
        group.place(replaced);
        group.place(created);
        EXPECT_EQ(text_of(at("old.bin")), "x");
        group.place(failing);
        group.keep();
      });
      EXPECT_EQ(error, "Is a directory (os error 21)");
    }
    // The old file itself is back, the new name is gone, the folder is untouched.
    EXPECT_EQ(text_of(at("old.bin")), "old");
    EXPECT_EQ(inode_of(at("old.bin")), old_inode);
    EXPECT_TRUE(fs::is_empty(at("later")));
    EXPECT_EQ(listing(), (std::set<std::string>{"old.bin", "later"}));

    // Kept: the new files stay and the old ones go.
    {
      ReplacingFile replaced(at("old.bin")), created(at("new.bin"));
      put(replaced, "replaced");
      put(created, "created");
      replaced.finish();
      created.finish();
      OutputGroup group;
      group.place(replaced);
      group.place(created);
      group.keep();
    }
    EXPECT_EQ(text_of(at("old.bin")) + text_of(at("new.bin")), "replacedcreated");
    EXPECT_EQ(listing(), (std::set<std::string>{"old.bin", "new.bin", "later"}));
  });
}

TEST_F(ReplacingFileTest, DevicesAreWrittenInPlace) {
  for_both_kinds([&](bool) {
    ReplacingFile f("/dev/null");
    put(f, "anything");
    f.commit();
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
  });
}

/// Runs body in a child process with a mount namespace of its own and private propagation, so no
/// mount it makes outlives it, and returns what body wrote into its report (followed by the text
/// of an OSError it raised), or "cannot mount: ..." where this process may not make such a
/// namespace.
std::string in_mount_namespace(const std::function<void(std::string&)>& body) {
  int out[2];
  if (::pipe(out) != 0) return std::string("cannot mount: pipe: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    std::string report;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      report = std::string("cannot mount: ") + std::strerror(errno);
    } else {
      try {
        body(report);
      } catch (const OSError& e) {
        report += e.what();
      }
    }
    const ssize_t unused = ::write(out[1], report.data(), report.size());
    (void)unused;
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return report;
}

/// Mounts the file source on target (in the calling process's mount namespace).
void bind_mount(const std::string& source, const std::string& target, bool read_only = false) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      (read_only && ::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0))
    throw_os_error(errno);
}

TEST_F(ReplacingFileTest, AFileMountedOnItsNameIsWrittenInPlaceAsTheResolutionDecides) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount files";
  folder_ = dir_;
  // A bind mount from the folder's own file system: the target's device is its folder's.
  for (const char* name : {"host", "plain", "read-only host"}) write_file(at(name), {'o', 'l', 'd'});
  for (const char* name : {"target", "read-only target"}) write_file(at(name), {'u', 'n', 'd', 'e', 'r'});
  const ino_t host_inode = inode_of(at("host"));
  struct Reset {
    ~Reset() { OutputTarget::force_mount_ids(false); }
  } reset;
  const std::string report = in_mount_namespace([&](std::string& out) {
    bind_mount(at("host"), at("target"));
    bind_mount(at("read-only host"), at("read-only target"), true);
    // The kernel's mount-root attribute, then mount ids as kernels without it give them.
    for (const bool ids : {false, true}) {
      OutputTarget::force_mount_ids(ids);
      ReplacingFile bound(at("target")), plain(at("plain"));
      out += std::string(bound.in_place() ? "in place" : "replaced") + (plain.in_place() ? " in place" : " replaced");
      put(bound, ids ? "by ids" : "by attribute");
      put(plain, "plain");
      bound.commit();
      plain.commit();
      out += ", " + text_of(at("target")) + (inode_of(at("target")) == host_inode ? ", same inode, " : ", new inode, ");
      out += os_error_of([&] { ReplacingFile f(at("read-only target")); }) + "\n";
    }
  });
  if (report.rfind("cannot mount", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report,
            "in place replaced, by attribute, same inode, Read-only file system (os error 30)\n"
            "in place replaced, by ids, same inode, Read-only file system (os error 30)\n");
  // Outside the namespace: the mounted file holds what was written, the names under the mounts
  // are untouched, and nothing was left beside them.
  EXPECT_EQ(text_of(at("host")), "by ids");
  EXPECT_EQ(inode_of(at("host")), host_inode);
  EXPECT_EQ(text_of(at("target")) + text_of(at("read-only target")) + text_of(at("read-only host")), "underunderold");
  EXPECT_EQ(listing(), (std::set<std::string>{"host", "plain", "read-only host", "target", "read-only target"}));
}

}  // namespace
}  // namespace tarvex::io
