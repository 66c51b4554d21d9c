// Runs a fuzz target over every file of the corpus directories given on the
// command line, so that the corpus is replayed as an ordinary test (and under
// the sanitizers in the sanitizer build).
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static bool ReadWhole(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

int main(int argc, char** argv) {
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::string> paths;
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      fprintf(stderr, "replay: cannot stat %s\n", argv[i]);
      return 1;
    }
    if (S_ISDIR(st.st_mode)) {
      DIR* d = opendir(argv[i]);
      while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] != '.') paths.push_back(std::string(argv[i]) + "/" + e->d_name);
      }
      if (d) closedir(d);
    } else {
      paths.push_back(argv[i]);
    }
    for (const std::string& path : paths) {
      std::vector<uint8_t> data;
      if (!ReadWhole(path, &data)) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
      }
      LLVMFuzzerTestOneInput(data.data(), data.size());
      ++files;
    }
  }
  if (files == 0) {
    fprintf(stderr, "replay: no corpus files found\n");
    return 1;
  }
  printf("replayed %d inputs\n", files);
  return 0;
}
