qup_fuzz_target(archive_fuzz archive_fuzz.cc qup_archive)
