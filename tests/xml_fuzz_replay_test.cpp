// Replays the XML reader's fuzz corpus (fuzz/corpus/xml) through the fuzz
// target's entry with the regular compiler, so that the target builds and its
// corpus runs with every test run (and under the sanitizers).
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/xml_ticket_fuzz.h"
#include "support/test_paths.h"

namespace {

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  const std::string dir = std::string(rixtest::SourceDir()) + "/fuzz/corpus/xml";
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') files.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
  }
  return files;
}

TEST(XmlFuzzCorpus, EveryInputRunsCleanly) {
  const std::vector<std::string> files = CorpusFiles();
  ASSERT_FALSE(files.empty());
  for (const std::string &file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    EXPECT_EQ(rixfuzz::FuzzXmlTicket(reinterpret_cast<const uint8_t *>(bytes.data()),
                                     bytes.size()),
              0)
        << file;
  }
}

TEST(XmlFuzzCorpus, GeneratedExtremes) {
  // Inputs too large for the corpus: deep nesting, a huge attribute value,
  // a long document, many attributes and namespaces on one tag.
  std::vector<std::string> inputs;
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  inputs.push_back(deep);
  inputs.push_back("<r a='" + std::string(1 << 20, 'v') + "'/>");
  inputs.push_back("<r a='" + std::string(1 << 20, 'v'));
  std::string longDoc = "<r>";
  for (int i = 0; i < 20000; ++i) longDoc += "<x y='1'>text &amp; more</x><!-- c -->\n";
  inputs.push_back(longDoc + "</r>");
  std::string wide = "<r";
  for (int i = 0; i < 3000; ++i) {
    wide += " xmlns:p" + std::to_string(i) + "='urn:" + std::to_string(i) + "' a" +
            std::to_string(i) + "='1'";
  }
  inputs.push_back(wide + "/>");
  inputs.push_back(std::string(100000, '<'));
  inputs.push_back("<r>" + std::string(100000, '&') + "</r>");
  for (const std::string &bytes : inputs) {
    EXPECT_EQ(rixfuzz::FuzzXmlTicket(reinterpret_cast<const uint8_t *>(bytes.data()),
                                     bytes.size()),
              0);
  }
}

}  // namespace
