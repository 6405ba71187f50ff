# Written by scripts/unity-groups: test sources that compile together.
set_source_files_properties(e2e/gateway_rules_test.cpp e2e/identity_test.cpp e2e/lfx_engine_test.cpp
  PROPERTIES UNITY_GROUP e2e_0)
set_source_files_properties(e2e/lfx_test.cpp e2e/permissions_test.cpp e2e/scheduler_test.cpp
  PROPERTIES UNITY_GROUP e2e_1)
set_source_files_properties(e2e/connection_recovery_test.cpp e2e/files_test.cpp e2e/gwsim_smoke_test.cpp e2e/gwsim_store_test.cpp e2e/pam_test.cpp e2e/program_run_test.cpp e2e/prompt_test.cpp e2e/retry_test.cpp
  PROPERTIES UNITY_GROUP e2e_2)
set_source_files_properties(e2e/data_io_test.cpp e2e/keytab_test.cpp
  PROPERTIES UNITY_GROUP e2e_3)
set_source_files_properties(e2e/gwsim_robustness_test.cpp e2e/queries_test.cpp
  PROPERTIES UNITY_GROUP e2e_8)
set_source_files_properties(e2e/relay_test.cpp e2e/san3p_test.cpp
  PROPERTIES UNITY_GROUP e2e_9)
set_source_files_properties(e2e/connection_test.cpp e2e/interrupted_wait_test.cpp
  PROPERTIES UNITY_GROUP e2e_12)
set_source_files_properties(programs/brix_old_pair_test.cpp programs/brix_status_test.cpp programs/ozu_connections_test.cpp programs/ozu_cut_transfer_test.cpp programs/ozu_ns_attrs_test.cpp programs/ozu_ns_residency_test.cpp programs/ozu_reconnect_test.cpp programs/ozu_wildcards_test.cpp
  PROPERTIES UNITY_GROUP programs_0)
set_source_files_properties(programs/ozu_cmdframe_test.cpp programs/ozu_demo_test.cpp programs/ozu_lfx_get_test.cpp programs/ozu_local_test.cpp programs/ozu_login_test.cpp programs/ozu_ns_find_test.cpp programs/ozu_ns_options_test.cpp programs/ozu_ns_usage_test.cpp
  PROPERTIES UNITY_GROUP programs_1)
set_source_files_properties(programs/ozu_ns_accounts_test.cpp programs/ozu_put_test.cpp
  PROPERTIES UNITY_GROUP programs_2)
set_source_files_properties(programs/ozu_lfx_put_test.cpp programs/ozu_shell_test.cpp
  PROPERTIES UNITY_GROUP programs_3)
set_source_files_properties(programs/brix_lfx_test.cpp programs/ozu_in_place_test.cpp
  PROPERTIES UNITY_GROUP programs_4)
set_source_files_properties(programs/brix_store_read_test.cpp programs/ozu_interactive_test.cpp
  PROPERTIES UNITY_GROUP programs_5)
set_source_files_properties(programs/ozu_hostile_test.cpp programs/ozu_leftover_test.cpp programs/ozu_ns_create_test.cpp
  PROPERTIES UNITY_GROUP programs_8)
set_source_files_properties(programs/brix_gateway_loss_test.cpp programs/ozu_su_test.cpp
  PROPERTIES UNITY_GROUP programs_9)
set_source_files_properties(programs/brix_store_create_test.cpp programs/ozu_defects_test.cpp programs/ozu_ns_list_test.cpp
  PROPERTIES UNITY_GROUP programs_10)
set_source_files_properties(programs/ozu_get_engine_test.cpp programs/ozu_ns_identity_test.cpp
  PROPERTIES UNITY_GROUP programs_14)
set_source_files_properties(qelapi/debuglog_test.cpp qelapi/expire_test.cpp qelapi/hash_test.cpp qelapi/lfx_mode_test.cpp qelapi/listen_socket_test.cpp qelapi/mover_file_test.cpp qelapi/sched_queue_test.cpp qelapi/stanza_test.cpp
  PROPERTIES UNITY_GROUP qelapi_0)
set_source_files_properties(qelapi/mover_threads_test.cpp qelapi/msg_conn_test.cpp qelapi/soid_test.cpp
  PROPERTIES UNITY_GROUP qelapi_1)
set_source_files_properties(qelapi/mover_dumps_test.cpp qelapi/mover_engine_test.cpp qelapi/msg_ext_test.cpp qelapi/netrc_test.cpp
  PROPERTIES UNITY_GROUP qelapi_2)
set_source_files_properties(qelapi/auth_test.cpp qelapi/connection_setup_test.cpp qelapi/convert_test.cpp qelapi/msg_handover_test.cpp qelapi/net_test.cpp qelapi/san3p_test.cpp qelapi/threads_test.cpp
  PROPERTIES UNITY_GROUP qelapi_3)
set_source_files_properties(qelapi/clientif_test.cpp qelapi/list_cycle_test.cpp qelapi/mover_loops_test.cpp qelapi/xdr_base_test.cpp
  PROPERTIES UNITY_GROUP qelapi_4)
set_source_files_properties(qelapi/keytab_test.cpp qelapi/match_test.cpp qelapi/xdr_objects_test.cpp
  PROPERTIES UNITY_GROUP qelapi_5)
set_source_files_properties(qelapi/msg_namespace_test.cpp qelapi/mvr_protocol_test.cpp
  PROPERTIES UNITY_GROUP qelapi_6)
set_source_files_properties(qelapi/msg_lfx_test.cpp qelapi/restrict_test.cpp
  PROPERTIES UNITY_GROUP qelapi_9)
set_source_files_properties(brix/lfx_feed_test.cpp brix/list_test.cpp brix/location_test.cpp brix/log_test.cpp brix/rc_test.cpp brix/xattrs_test.cpp
  PROPERTIES UNITY_GROUP brix_0)
set_source_files_properties(brix/cmdline_test.cpp brix/extract_test.cpp brix/index_test.cpp brix/local_archive_test.cpp brix/ustar_test.cpp brix/xfer_test.cpp
  PROPERTIES UNITY_GROUP brix_1)
set_source_files_properties(brix/crc32_test.cpp brix/exclude_test.cpp brix/members_test.cpp
  PROPERTIES UNITY_GROUP brix_2)
set_source_files_properties(gwsim/buffers_test.cpp gwsim/holes_test.cpp gwsim/serve_buffer_test.cpp
  PROPERTIES UNITY_GROUP gwsim_0)
set_source_files_properties(ozu/cmdframe_test.cpp ozu/drive_test.cpp ozu/eio_retry_test.cpp ozu/keepattrs_test.cpp ozu/nametext_test.cpp ozu/paths_test.cpp ozu/tempname_test.cpp ozu/xfercore_test.cpp
  PROPERTIES UNITY_GROUP ozu_0)
set_source_files_properties(ozu/cmdtable_test.cpp ozu/dispatch_test.cpp ozu/match_test.cpp ozu/pool_test.cpp ozu/question_test.cpp ozu/rcfile_test.cpp ozu/report_test.cpp ozu/tokens_test.cpp
  PROPERTIES UNITY_GROUP ozu_1)
set_source_files_properties(ozu/errors_test.cpp ozu/getopt_test.cpp ozu/rcfile_store_test.cpp ozu/rename_outcome_test.cpp
  PROPERTIES UNITY_GROUP ozu_2)
set_source_files_properties(ozu/iobuf_test.cpp ozu/relay_reply_test.cpp ozu/subsys_cache_test.cpp
  PROPERTIES UNITY_GROUP ozu_3)
set_source_files_properties(ozu/ns/ns_annotation_test.cpp ozu/ns/ns_lines_test.cpp ozu/ns/ns_rows_test.cpp
  PROPERTIES UNITY_GROUP ozu_ns_0)
set_source_files_properties(ozu/xfer/copy_cos_list_test.cpp ozu/xfer/copy_sink_desc_test.cpp ozu/xfer/put_direct_test.cpp ozu/xfer/xfer_engine_test.cpp ozu/xfer/xfer_pieces_test.cpp ozu/xfer/xfer_rows_test.cpp
  PROPERTIES UNITY_GROUP ozu_xfer_0)
