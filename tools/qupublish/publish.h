// Publishes a release into a feed directory: its complete package, deltas
// from the channel's latest releases, and the updated releases.json.
#ifndef QUP_TOOLS_QUPUBLISH_PUBLISH_H_
#define QUP_TOOLS_QUPUBLISH_PUBLISH_H_

#include <string>

struct PublishOptions {
  std::string feed_dir;
  std::string version;
  std::string release_dir;
  std::string channel = "stable";
  unsigned deltas = 3;      // from how many of the channel's latest releases
  std::string secret_key;   // a minisign secret key; empty: no signatures
  std::string notes;        // text or a URL
  std::string date;         // YYYY-MM-DD; empty: today (UTC), or SOURCE_DATE_EPOCH's day
  int jobs = 0;
  bool quiet = false;
};

// 0 when the release is published; 1 with the reasons printed on standard
// error when it is refused or cannot be written. A refused or failed release
// leaves the feed as it was.
int Publish(const PublishOptions& options);

#endif  // QUP_TOOLS_QUPUBLISH_PUBLISH_H_
