qup_fuzz_target(patch_fuzz patch_fuzz.cc qup_patch)
