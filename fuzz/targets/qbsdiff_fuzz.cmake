qup_fuzz_target(qbsdiff_fuzz qbsdiff_fuzz.cc qup_diff qup_patch)
