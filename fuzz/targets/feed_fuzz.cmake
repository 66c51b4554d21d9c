if(TARGET qup_feed)
  qup_fuzz_target(feed_fuzz feed_fuzz.cc qup_feed)
endif()
