/*
 * Builds a one-triple patch for the updater tests that turns old into updated.
 */
#include "update_fixture.h"

#include "tools/writers/qbs_write.h"

namespace qup_test {

std::string MakePatch(const std::string& old, const std::string& updated) {
  size_t common = old.size() < updated.size() ? old.size() : updated.size();
  std::string diff(common, '\0');
  // Differences wrap modulo 256, so old 'a' becoming 'c' stores 2.
  for (size_t i = 0; i < common; ++i) diff[i] = static_cast<char>(updated[i] - old[i]);
  std::vector<QbsTriple> triples = {
      {static_cast<uint32_t>(common), static_cast<uint32_t>(updated.size() - common), 0}};
  return qbs_build_patch(old, static_cast<uint32_t>(updated.size()), triples, diff,
                         updated.substr(common));
}

}  // namespace qup_test
