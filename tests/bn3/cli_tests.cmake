# A bn3 entry with fake commands, for the process tests of the entry itself.
add_executable(bn3_cli_fixture cli_fixture.cpp)
korvel_target_defaults(bn3_cli_fixture)
target_link_libraries(bn3_cli_fixture PRIVATE korvel_bn3)
