qup_fuzz_target(minisign_fuzz minisign_fuzz.cc qup_sign)
