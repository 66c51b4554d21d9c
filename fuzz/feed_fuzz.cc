// Input: a release feed (releases.json) as the client receives it.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "libqup/feed.h"
#include "libqup/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Feed feed;
  std::string error;
  const char* text = reinterpret_cast<const char*>(data);
  if (!ParseFeed(text, size, &feed, &error)) {
    if (error.empty()) abort();
    return 0;
  }
  // Whatever is accepted holds only what the client relies on, and writes
  // back into a feed that reads the same.
  for (const FeedChannel& c : feed.channels) {
    if (!IsChannelName(c.name)) abort();
    for (const FeedRelease& r : c.releases) {
      if (!IsVersion(r.version) || !IsFeedFileName(r.package.file) || r.package.size == 0) abort();
      for (const FeedDelta& d : r.deltas) {
        if (!IsVersion(d.from) || !IsFeedFileName(d.file)) abort();
      }
    }
  }
  std::string written = WriteFeed(feed);
  Feed again;
  if (!ParseFeed(written.data(), written.size(), &again, &error)) abort();
  if (WriteFeed(again) != written) abort();
  return 0;
}
