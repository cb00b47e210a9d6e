# The simulated network of the many-node tests, linked only by tests: the
# router of hosts, NATs and links, and the platform network over it. Its
# tests run whole network managers on it too.
lumerk_library(lumerk_net_sim
  DIRS network_manager/network/sim network_manager/network/sim/discovery
  DEPS lumerk_net_protocol lumerk_config lumerk_tools
  TEST_DEPS lumerk_network_manager lumerk_api lumerk_find_nodes)

# Many whole cores for ten simulated minutes: too slow for the default
# suite, run under the soak label.
if(LUMERK_BUILD_TESTS AND TARGET lumerk_net_sim_tests)
  add_test(NAME peer_discovery_sim_soak
    COMMAND lumerk_net_sim_tests --gtest_also_run_disabled_tests --gtest_filter=PeerDiscoveryOnSim.DISABLED_*)
  set_tests_properties(peer_discovery_sim_soak PROPERTIES LABELS soak TIMEOUT 1800
    ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # Ten whole cores pinging each other for six simulated minutes.
  add_test(NAME ping_schedule_sim_soak
    COMMAND lumerk_net_sim_tests --gtest_also_run_disabled_tests --gtest_filter=PingScheduleOnSim.DISABLED_*)
  set_tests_properties(ping_schedule_sim_soak PROPERTIES LABELS soak TIMEOUT 1800
    ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # 32 cores of mixed NATs for ten simulated minutes, then their clean
  # baseline.
  add_test(NAME overlay_sim_soak
    COMMAND lumerk_net_sim_tests --gtest_also_run_disabled_tests
            --gtest_filter=OverlayOnSim.DISABLED_*:-*LivenessSchedules)
  set_tests_properties(overlay_sim_soak PROPERTIES LABELS soak TIMEOUT 3600
    ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # Idle cores against what the liveness schedules require: six public
  # cores with their routes, and 32 on clean links.
  add_test(NAME idle_schedule_sim_soak
    COMMAND lumerk_net_sim_tests --gtest_also_run_disabled_tests
            --gtest_filter=OverlayOnSim.DISABLED_*LivenessSchedules)
  set_tests_properties(idle_schedule_sim_soak PROPERTIES LABELS soak TIMEOUT 3600
    ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # The same with a replaying and a garbling node among them.
  add_test(NAME hostile_overlay_sim_soak
    COMMAND lumerk_net_sim_tests --gtest_also_run_disabled_tests --gtest_filter=HostileOverlayOnSim.DISABLED_*)
  set_tests_properties(hostile_overlay_sim_soak PROPERTIES LABELS soak TIMEOUT 3600
    ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # Private routes carrying app messages across M2's 32-core mix, with
  # some routes' hops cut.
  add_test(NAME private_route_overlay_sim_soak
    COMMAND lumerk_net_sim_tests --gtest_also_run_disabled_tests
            --gtest_filter=PrivateRouteOverlayOnSim.DISABLED_*)
  set_tests_properties(private_route_overlay_sim_soak PROPERTIES LABELS soak TIMEOUT 3600
    ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # A hostile route hop that drops, then flips bytes of, what it routes,
  # with the owners' routes replaced and delivery checked after each phase:
  # sixteen public cores, and the 32-core mix of NATs, over rough links.
  add_test(NAME hostile_route_hop_sim_soak
    COMMAND lumerk_net_sim_tests --gtest_also_run_disabled_tests
            --gtest_filter=HostileRouteHopOnSim.DISABLED_*)
  set_tests_properties(hostile_route_hop_sim_soak PROPERTIES LABELS soak TIMEOUT 3600
    ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # How the overlay's costs grow from 8 to 128 whole cores, each size one
  # run of OverlayGrowthOnSim.DISABLED_* on a processor of its own, its
  # figures fitted to their laws (bench/growth/overlay.py): fails when a
  # figure grows faster than its law, or a size fails its run. 256 cores
  # are scripts/bench-growth overlay's, in Release: one run of them had not
  # settled its 180 simulated seconds after 35 minutes there on a loaded
  # machine (128 take 15 minutes), and a sanitized build is several times
  # slower.
  add_test(NAME overlay_growth_sim_soak
    COMMAND /usr/bin/python3 ${PROJECT_SOURCE_DIR}/bench/growth/overlay.py --root ${PROJECT_SOURCE_DIR}
            --binary $<TARGET_FILE:lumerk_net_sim_tests> --sizes 8,16,32,64,128 --parallel --check
            --out ${CMAKE_BINARY_DIR}/growth/overlay)
  set_tests_properties(overlay_growth_sim_soak PROPERTIES LABELS soak TIMEOUT 14400
    ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # Fifty detaches right after the last connection closed, with a public
  # core and with one behind a full-cone NAT.
  add_test(NAME detach_during_confirmation_sim_soak
    COMMAND lumerk_net_sim_tests --gtest_also_run_disabled_tests
            --gtest_filter=*DetachDuringConfirmationOnSim.DISABLED_*)
  set_tests_properties(detach_during_confirmation_sim_soak PROPERTIES LABELS soak TIMEOUT 3600
    ENVIRONMENT "LUMERK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endif()
