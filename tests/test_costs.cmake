# Read by ctest after the tests of every executable have been listed: the tests known to take long
# get their cost (seconds on the dev preset's build), so that a parallel run starts them first rather
# than leaving one of them for last. ctest measures every other test itself on each run and keeps
# what it measured in Testing/Temporary/CTestCostData.txt; a clean build has no such data yet.
#
# Each pair is a regular expression over the test's name and its cost; the first that matches holds.
set(QUARN_TEST_COSTS
  "^CommandLineProgramTest\\.NoSpellingOfThePasswordReachesTheLog$" 140
  "^QuarnSyncProgramTest\\.MigratesTheStoredDataBeforeItStarts$" 51
  "^HangingKeyringProgramTest\\." 72
  "^SyncFrameworkFaultTest\\." 60
  "^(QuarnSyncProgramTest|CommandLineProgramTest|ClientProgramTest|MainJobTest|DriveModeProgramTest)\\." 40
  "^(SyncFramework[A-Za-z]*Test|MorvikSyncFrameworkTest|Gen3TakeOverTest)\\." 40
  "^SyncEventQueueModelTest\\." 36
  "^(RestartTest|QuarnSyncLoggingTest|InstalledProgramTest|EndToEndUpdateTest|UnhandledExceptionHandlerProcessTest)\\." 20
)

foreach(quarn_test_list IN LISTS QUARN_TEST_LISTS)
  foreach(quarn_test IN LISTS ${quarn_test_list})
    set(quarn_rest ${QUARN_TEST_COSTS})
    while(quarn_rest)
      list(POP_FRONT quarn_rest quarn_pattern quarn_cost)
      if(quarn_test MATCHES "${quarn_pattern}")
        set_tests_properties("${quarn_test}" PROPERTIES COST ${quarn_cost})
        break()
      endif()
    endwhile()
  endforeach()
endforeach()
