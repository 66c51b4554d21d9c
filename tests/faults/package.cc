/*
 * Generates, from one fixed seed, a synthetic installation, its next release and the update
 * package between them, and caches the built archive on disk. Maker draws every byte and choice
 * from one Mersenne Twister, so MakeRelease gives the same trees, items and manifest on each call
 * with the same standard library. MakeRelease walks kFilePlans and kNewFiles, filling old_tree,
 * new_tree, the plain items, the patch jobs and the manifest lines, then shuffles the lines.
 * TestRelease keeps one release for the process; BuildItems turns its patch jobs into patch items,
 * and ArchiveBytes writes them into an archive file once, named by a CRC of the release.
 */
#include "package.h"

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "tools/qbsdiff/qbsdiff.h"

namespace qup_test {
namespace {

// Deterministic content generator: every method draws only from mRng, so the output depends on the
// seed and on the order of calls alone.
class Maker {
 public:
  explicit Maker(uint32_t seed) : mRng(seed) {}

  // Uniform in [0, n-1]; for example Below(10) gives 0 to 9, so Below(10) < 7 holds with chance 7
  // in 10.
  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(mRng); }

  // Machine code look-alike: blocks repeated from a small pool among random
  // ones, so that it compresses a little and diffs well.
  std::string Binary(size_t size) {
    // 64 blocks of 16 random bytes, drawn once per call, make the repeated parts.
    std::vector<std::string> pool;
    for (int i = 0; i < 64; ++i) pool.push_back(RandomBytes(16));
    std::string out;
    while (out.size() < size) out += Below(10) < 7 ? pool[Below(64)] : RandomBytes(16);
    // Trims the overshoot: size 40 takes three blocks, 48 bytes, cut back to 40; size 0 gives an
    // empty string.
    out.resize(size);
    return out;
  }

  std::string Text(size_t size) {
    static const char* const kWords[] = {"update", "file",   "install", "window", "progress",
                                         "patch",  "backup", "archive", "the",    "a",
                                         "of",     "and",    "to",      "restore", "qup"};
    std::string out;
    while (out.size() < size) {
      out += kWords[Below(sizeof kWords / sizeof kWords[0])];
      // About one word in twelve ends a line, the rest are followed by a space.
      out += Below(12) == 0 ? "\n" : " ";
    }
    out.resize(size);
    return out;
  }

  // The next release of a file: a few local changes, an insertion, a cut,
  // and a region whose words all moved by one constant (relocations).
  std::string Edit(const std::string& old) {
    std::string s = old;
    // Two to five overwrites of 1 to 64 random bytes each; len is clipped so that an overwrite
    // near the end stops at the last byte, and an empty input skips them.
    for (int i = 0, n = 2 + static_cast<int>(Below(4)); i < n && !s.empty(); ++i) {
      size_t at = Below(static_cast<uint32_t>(s.size()));
      size_t len = std::min<size_t>(1 + Below(64), s.size() - at);
      s.replace(at, len, RandomBytes(len));
    }
    // One insertion of 1 to 3000 random bytes at any position, the end included, so even an empty
    // input grows.
    s.insert(Below(static_cast<uint32_t>(s.size() + 1)), RandomBytes(1 + Below(3000)));
    if (s.size() > 4096) {
      // The start stays below size - 2048, and std::string::erase clips the 1 to 2000 bytes at the
      // end of the string.
      size_t at = Below(static_cast<uint32_t>(s.size() - 2048));
      s.erase(at, 1 + Below(2000));
    }
    if (s.size() > 65536) {
      // The start is rounded down to a multiple of 4 and stays below size - 32768, so the
      // 16384-byte region always lies inside the string.
      size_t at = Below(static_cast<uint32_t>(s.size() - 32768)) & ~size_t(3);
      uint8_t delta = static_cast<uint8_t>(1 + Below(200));
      // Adds delta to the first byte of each 4-byte group in the region, wrapping modulo 256.
      for (size_t i = at; i < at + 16384; i += 4) s[i] = static_cast<char>(s[i] + delta);
    }
    return s;
  }

  std::string RandomBytes(size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(Below(256));
    return out;
  }

  // Public, because MakeRelease shuffles the manifest lines with this same engine after drawing
  // the contents.
  std::mt19937 mRng;
};

enum Change { kKeep, kPatch, kReplace, kRemove };

struct FilePlan {
  const char* path;
  size_t size;
  bool text;
  int mode;
  Change change;
  // Read only for kReplace; the other changes keep mode.
  int new_mode;  // for kReplace
};

// The installation of the test application and what its next release does
// with each file.
const FilePlan kFilePlans[] = {
    {"bin/app", 700000, false, 0755, kPatch, 0},
    {"bin/helper", 41000, false, 0755, kPatch, 0},
    {"bin/launcher.sh", 2100, true, 0555, kPatch, 0},
    {"bin/crashreporter", 90000, false, 0755, kReplace, 0755},
    {"bin/old-tool", 30000, false, 0755, kRemove, 0},
    {"lib/libcore.so", 1200000, false, 0644, kPatch, 0},
    {"lib/libui.so", 400000, false, 0644, kPatch, 0},
    {"lib/libold.so", 150000, false, 0644, kRemove, 0},
    {"lib/plugins/p1.so", 24000, false, 0644, kPatch, 0},
    {"lib/plugins/p2.so", 61000, false, 0644, kReplace, 0644},
    {"lib/plugins/p3.so", 33000, false, 0644, kKeep, 0},
    {"lib/plugins/p4.so", 8192, false, 0644, kPatch, 0},
    {"lib/plugins/p5.so", 16384, false, 0444, kReplace, 0644},
    {"lib/plugins/legacy.so", 45000, false, 0644, kRemove, 0},
    {"share/data/table.dat", 120000, false, 0644, kPatch, 0},
    {"share/data/strings.txt", 60000, true, 0644, kPatch, 0},
    {"share/data/obsolete.dat", 25000, false, 0644, kRemove, 0},
    {"share/data/empty.dat", 0, false, 0644, kReplace, 0644},
    {"share/data/maps/a/b/deep.bin", 70000, false, 0600, kPatch, 0},
    {"share/data/maps/a/b/other.bin", 9000, false, 0644, kKeep, 0},
    {"share/icons/app.png", 12000, false, 0644, kReplace, 0644},
    {"share/icons/open.png", 3000, false, 0644, kReplace, 0444},
    {"share/icons/save.png", 3100, false, 0644, kKeep, 0},
    {"share/icons/old.png", 2900, false, 0644, kRemove, 0},
    {"share/locale/de/LC_MESSAGES/app.mo", 20000, true, 0644, kPatch, 0},
    {"share/locale/fr/LC_MESSAGES/app.mo", 21000, true, 0644, kKeep, 0},
    {"docs/README", 9000, true, 0444, kPatch, 0},
    {"docs/LICENSE", 18000, true, 0444, kKeep, 0},
    {"docs/old-notes.txt", 5000, true, 0644, kRemove, 0},
    {"etc/defaults.conf", 1500, true, 0600, kReplace, 0640},
    {"app.ini", 300, true, 0644, kPatch, 0},
    {"VERSION", 6, true, 0644, kReplace, 0644},
};

struct NewFile {
  const char* path;
  size_t size;
  bool text;
  int mode;
};

// Files that only the new release has; each becomes an add line and an item.
const NewFile kNewFiles[] = {
    {"lib/plugins/p6.so", 52000, false, 0644},
    {"lib/libnet.so", 230000, false, 0755},
    {"share/newdata/x/y/z.bin", 40000, false, 0644},
    {"share/newdata/x/readme.txt", 2000, true, 0444},
    {"docs/CHANGES", 7000, true, 0644},
    {"bin/updater-helper", 15000, false, 0755},
};

void AddItem(Release* r, const std::string& name, const std::string& data, int mode) {
  // Plain items go into the archive as they are, unlike the patch jobs that BuildItems diffs
  // later.
  r->plain_items.push_back({name, data, static_cast<uint32_t>(mode)});
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

Release MakeRelease() {
  Maker m(20261215);
  Release r;
  std::vector<std::string> lines;
  for (const FilePlan& s : kFilePlans) {
    // The same draw decides the old contents and, for kKeep, the new ones, so kept files are
    // identical in both trees.
    TreeFile f{s.text ? m.Text(s.size) : m.Binary(s.size), s.mode};
    r.old_tree[s.path] = f;
    switch (s.change) {
      case kKeep:
        r.new_tree[s.path] = f;
        break;
      case kPatch: {
        // Patched files keep their old mode; only their contents change.
        TreeFile n{m.Edit(f.data), s.mode};
        std::string item = std::string("patches/") + s.path + ".qbd";
        r.patch_jobs.push_back({item, f.data, n.data});
        r.new_tree[s.path] = n;
        lines.push_back("patch " + Quote(item) + " " + Quote(s.path));
        ++r.patch_lines;
        break;
      }
      case kReplace: {
        // A replaced file of size 0 cannot be edited usefully, so its new contents are 100 bytes
        // of fresh text.
        TreeFile n{s.size ? m.Edit(f.data) : m.Text(100), s.new_mode};
        AddItem(&r, s.path, n.data, n.mode);
        r.new_tree[s.path] = n;
        lines.push_back("add " + Quote(s.path));
        ++r.add_lines;
        break;
      }
      // A removed file gets no new_tree entry, so the complete update lacks it.
      case kRemove:
        lines.push_back("remove " + Quote(s.path));
        ++r.remove_lines;
        break;
    }
  }
  for (const NewFile& s : kNewFiles) {
    TreeFile n{s.text ? m.Text(s.size) : m.Binary(s.size), s.mode};
    AddItem(&r, s.path, n.data, n.mode);
    r.new_tree[s.path] = n;
    lines.push_back("add " + Quote(s.path));
    ++r.add_lines;
  }
  // Conditional lines, switched on and off by files of the installation.
  {
    // p1.so is in the installation, so new_tree expects its p1.cfg; no tree holds p9.so, so p9.cfg
    // is packaged but left out of new_tree.
    TreeFile n{m.Text(800), 0644};
    AddItem(&r, "lib/plugins/p1.cfg", n.data, n.mode);
    r.new_tree["lib/plugins/p1.cfg"] = n;
    lines.push_back("add-if " + Quote("lib/plugins/p1.so") + " " + Quote("lib/plugins/p1.cfg"));
    AddItem(&r, "lib/plugins/p9.cfg", m.Text(700), 0644);
    lines.push_back("add-if " + Quote("lib/plugins/p9.so") + " " + Quote("lib/plugins/p9.cfg"));
    r.add_if_lines += 2;

    const std::string de = "share/locale/de/LC_MESSAGES/app.mo";
    const std::string fr = "share/locale/fr/LC_MESSAGES/app.mo";
    // The plain patch line of de is replaced by a conditional one.
    lines.erase(std::find(lines.begin(), lines.end(),
                          "patch " + Quote("patches/" + de + ".qbd") + " " + Quote(de)));
    // The de patch moves from patch_lines to patch_if_lines; its patch job and new_tree entry
    // stay, since share/locale/de exists.
    --r.patch_lines;
    lines.push_back("patch-if " + Quote("share/locale/de") + " " +
                    Quote("patches/" + de + ".qbd") + " " + Quote(de));
    // The fr file is kKeep, and its patch-if depends on share/locale/xx, which no tree holds, so
    // new_tree keeps the old fr contents while the patch item is still built.
    r.patch_jobs.push_back(
        {"patches/" + fr + ".qbd", r.old_tree[fr].data, m.Edit(r.old_tree[fr].data)});
    lines.push_back("patch-if " + Quote("share/locale/xx") + " " +
                    Quote("patches/" + fr + ".qbd") + " " + Quote(fr));
    r.patch_if_lines += 2;
  }
  // Mixed order, so that a fault at any point meets every kind of line
  // before and after it.
  std::shuffle(lines.begin(), lines.end(), m.mRng);
  // A comment line heads the manifest and is added after the shuffle, so it always stays first.
  r.manifest = "# qup test application 1.0 -> 1.1\n";
  for (const std::string& l : lines) r.manifest += l + "\n";
  // The manifest itself is one of the plain items, matching the Release comment.
  AddItem(&r, "update.manifest", r.manifest, 0644);
  return r;
}

}  // namespace

const Release& TestRelease() {
  // Built on first use and never freed, so the reference stays valid until the process exits.
  static const Release* sRelease = new Release(MakeRelease());
  return *sRelease;
}

std::vector<ArchiveItem> BuildItems(const Release& release) {
  std::vector<ArchiveItem> items = release.plain_items;
  for (const PatchJob& job : release.patch_jobs) {
    std::string patch;
    // A failing diff fails the calling test, yet the item is still appended with whatever patch
    // holds.
    EXPECT_EQ(0, qbs_diff_patch(job.old_data, job.new_data, &patch)) << job.item;
    items.push_back({job.item, patch, 0644});
  }
  return items;
}

const std::string& ArchiveBytes() {
  // Runs once per process; later calls return the same string.
  static const std::string* sBytes = [] {
    const Release& r = TestRelease();
    // Named after the contents, so that a changed generator makes a new one.
    uint32_t reg = crc32_update(kCrc32Init, reinterpret_cast<const unsigned char*>(r.manifest.data()),
                                r.manifest.size());
    // Both trees go into the checksum in map order, paths and then data, so any change to a path,
    // a content or the manifest changes the name.
    for (const Tree* t : {&r.old_tree, &r.new_tree}) {
      for (const auto& [path, f] : *t) {
        reg = crc32_update(reg, reinterpret_cast<const unsigned char*>(path.data()), path.size());
        reg = crc32_update(reg, reinterpret_cast<const unsigned char*>(f.data.data()), f.data.size());
      }
    }
    char name[64];
    // Eight hex digits of the final CRC make the file name in the cache directory.
    snprintf(name, sizeof name, "/faults-package-%08x.qar", crc32_final(reg));
    const std::string cache = std::string(QUP_FAULTS_CACHE_DIR) + name;
    bool ok = false;
    std::string bytes = ReadFile(cache, &ok);
    // A missing or empty cache file counts as absent, so it is built again.
    if (ok && !bytes.empty()) return new std::string(bytes);
    // Another test process may be making it too: each writes its own file and
    // renames it into place.
    const std::string tmp = cache + "." + std::to_string(getpid());
    // Writing under a name unique to the process and renaming it over the cache name means readers
    // see either no file or a complete one.
    WriteArchive(tmp, BuildItems(r));
    rename(tmp.c_str(), cache.c_str());
    // Reads back the cache name rather than tmp, so a process that lost the race uses the file
    // that won.
    return new std::string(ReadFile(cache));
  }();
  return *sBytes;
}

void WriteTree(const std::string& root, const Tree& tree) {
  // Paths are relative to root; WriteFile gets each file's own mode.
  for (const auto& [path, file] : tree) WriteFile(root + "/" + path, file.data, file.mode);
}

}  // namespace qup_test
