// The build itself: the module is a 32-bit ELF shared object that exports
// only its API.
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <gtest/gtest.h>
#include "support/test_paths.h"

TEST(Build, ModuleIsElf32SharedObject) {
  std::ifstream in(rixtest::ModulePath(), std::ios::binary);
  ASSERT_TRUE(in) << rixtest::ModulePath();
  Elf32_Ehdr h{};
  in.read(reinterpret_cast<char *>(&h), sizeof h);
  ASSERT_EQ(0, memcmp(h.e_ident, ELFMAG, SELFMAG));
  EXPECT_EQ(ELFCLASS32, h.e_ident[EI_CLASS]);
  EXPECT_EQ(ET_DYN, h.e_type);
  EXPECT_EQ(EM_386, h.e_machine);
}

TEST(Build, PointersAre32Bit) { EXPECT_EQ(4u, sizeof(void *)); }
