# The request cycle through the exports against the scripted hub. The waits that run into the
# response timeout take about three seconds each.
pelk_add_test(api_requests_test
  SOURCES requests_cycle_test.cpp requests_commands_test.cpp requests_recovery_test.cpp
  TIMEOUT 60)
