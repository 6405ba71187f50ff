# Written by scripts/unity-groups: library and program sources that
# compile together where OZU_UNITY_LIBS is on.
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/net/qel_debug.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/net/qel_test_hooks.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/net/quor_convert.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/net/quor_match.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/net/quor_net.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_net_0)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/net/qel_threads.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/net/quorcfgx_conf.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_net_1)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/wire/msg_ext.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/wire/msg_files.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/wire/ozugw_msghdr.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_wire_0)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/wire/msg_conn.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/wire/msg_namespace.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/wire/xdr_iod.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_wire_1)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/wire/msg_lfx.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/wire/xdr_objects.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_wire_2)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/session/qel_crypto_direct.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/session/qel_msg.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/session/quor_netrc.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/session/quor_soid.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_session_0)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/session/qel_auth.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/session/quor_stage.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/session/quor_xio.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_session_1)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/session/qel_crypto.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/session/qel_init.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_session_2)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/session/qel_pam.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/session/quor_files.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/session/quor_listen_socket.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/session/quor_relay.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_session_6)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/session/qel_keytab.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/session/quor_queries.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_session_9)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/session/qel_challenge.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/session/quor_extensions.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_session_10)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/data/lfx_sockets.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/data/mover_loops.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/data/quor_hash.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/data/quor_list_io.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/data/san3p_devices.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_data_0)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/data/list_cycle.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/data/mover_engine.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/data/mover_file.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/data/quor_cksum.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_data_1)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/data/lfx_engine.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/data/mvr_protocol.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/data/pdata.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_data_2)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/data/quor_data_io.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/data/san3p_io.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_data_3)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/qelapi/data/mover_dumps.cpp
  ${PROJECT_SOURCE_DIR}/qelapi/data/mover_park.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/qelapi PROPERTIES UNITY_GROUP qelapi_data_4)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/core/src/match.cpp
  ${PROJECT_SOURCE_DIR}/core/src/nametext.cpp
  ${PROJECT_SOURCE_DIR}/core/src/pool.cpp
  ${PROJECT_SOURCE_DIR}/core/src/tempname.cpp
  ${PROJECT_SOURCE_DIR}/core/src/util.cpp
  ${PROJECT_SOURCE_DIR}/core/src/xfercore.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/core PROPERTIES UNITY_GROUP ozucore_0)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/core/src/iobuf.cpp
  ${PROJECT_SOURCE_DIR}/core/src/keepattrs.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/core PROPERTIES UNITY_GROUP ozucore_1)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/ozu/src/services/getopt.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/globals.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/heredoc.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/listcache.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/tokens.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/ozu PROPERTIES UNITY_GROUP ozuservices_0)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/ozu/src/services/annotation.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/cmdframe.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/context.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/idcache.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/locks.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/netif.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/prompt.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/threads.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/ozu PROPERTIES UNITY_GROUP ozuservices_1)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/ozu/src/services/connections.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/cos_lookup.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/glob.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/subdirs.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/ozu PROPERTIES UNITY_GROUP ozuservices_2)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/ozu/src/services/drive.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/log.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/ozu PROPERTIES UNITY_GROUP ozuservices_3)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/ozu/src/services/keyset.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/misc.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/ozu PROPERTIES UNITY_GROUP ozuservices_4)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/ozu/src/services/paths.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/services/walk.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/ozu PROPERTIES UNITY_GROUP ozuservices_5)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/ozu/src/ns/heredoc_names.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/ns/identity.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/ozu PROPERTIES UNITY_GROUP ozuns_2)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/ozu/src/xfer/offsets.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/xfer/xfer_options.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/xfer/xfer_rows.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/ozu PROPERTIES UNITY_GROUP ozuxfer_4)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/ozu/src/xfer/engine/copy_remote.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/xfer/engine/movers.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/ozu PROPERTIES UNITY_GROUP ozuxferengine_0)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/ozu/src/xfer/engine/copy_sink_desc.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/xfer/engine/put_driver.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/ozu PROPERTIES UNITY_GROUP ozuxferengine_2)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/ozu/src/xfer/engine/digest.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/xfer/engine/sink_temp.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/ozu PROPERTIES UNITY_GROUP ozuxferengine_10)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/ozu/src/shell/cmdtable.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/shell/sites.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/shell/startup.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/ozu PROPERTIES UNITY_GROUP ozushell_0)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/ozu/src/shell/keysetfile.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/shell/login.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/shell/rcfile.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/shell/signals.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/ozu PROPERTIES UNITY_GROUP ozushell_1)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/ozu/src/shell/cmdread.cpp
  ${PROJECT_SOURCE_DIR}/ozu/src/shell/control.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/ozu PROPERTIES UNITY_GROUP ozushell_7)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/brix/src/format/brix_ranges.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/members/brix_member_list.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/ops/brix_index_copy.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/services/brix_names.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/start/brix_cmdline.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/start/brix_rc.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/start/brix_signals.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/xfer/brix_reader_pool.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/brix PROPERTIES UNITY_GROUP brixcore_0)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/brix/src/location/brix_remote_file.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/members/brix_exclude.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/members/brix_walk_ahead.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/ops/brix_delete.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/ops/brix_list.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/ops/brix_restore.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/xfer/brix_local_archive.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/xfer/brix_store_write.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/brix PROPERTIES UNITY_GROUP brixcore_1)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/brix/src/format/brix_crc32.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/format/brix_index.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/location/brix_loc_local.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/members/brix_glob.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/services/brix_parallel.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/start/brix_main.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/xfer/brix_store_movers.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/xfer/brix_uring.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/brix PROPERTIES UNITY_GROUP brixcore_2)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/brix/src/format/brix_ustar.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/location/brix_store_file.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/members/brix_members.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/members/brix_select.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/services/brix_prompt.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/start/brix_template.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/start/brix_usage.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/xfer/brix_xfer.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/brix PROPERTIES UNITY_GROUP brixcore_3)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/brix/src/services/brix_status.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/xfer/brix_store_read.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/brix PROPERTIES UNITY_GROUP brixcore_4)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/brix/src/location/brix_fileio.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/location/brix_location.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/services/brix_alloc.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/xfer/brix_lfx.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/xfer/brix_store_files.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/brix PROPERTIES UNITY_GROUP brixcore_5)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/brix/src/ops/brix_build_index.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/ops/brix_verify_range.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/brix PROPERTIES UNITY_GROUP brixcore_7)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/brix/src/ops/brix_create.cpp
  ${PROJECT_SOURCE_DIR}/brix/src/xfer/brix_lfx_archive.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/brix PROPERTIES UNITY_GROUP brixcore_8)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/gwsim/auth_keytab.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/framing.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/holes.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/lfx_xfer.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/queries.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/services.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/gwsim PROPERTIES UNITY_GROUP gwsim_core_1)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/gwsim/access.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/auth.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/lfx_fs.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/gwsim PROPERTIES UNITY_GROUP gwsim_core_2)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/gwsim/buffers.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/config_values.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/namespace.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/stage.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/gwsim PROPERTIES UNITY_GROUP gwsim_core_3)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/gwsim/journal.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/movers.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/gwsim PROPERTIES UNITY_GROUP gwsim_core_4)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/gwsim/copy_remote.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/retry.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/gwsim PROPERTIES UNITY_GROUP gwsim_core_6)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/gwsim/extensions.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/xio.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/gwsim PROPERTIES UNITY_GROUP gwsim_core_7)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/gwsim/config_table.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/dataconn.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/session.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/gwsim PROPERTIES UNITY_GROUP gwsim_core_8)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/gwsim/faults.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/su.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/gwsim PROPERTIES UNITY_GROUP gwsim_core_14)
set_source_files_properties(
  ${PROJECT_SOURCE_DIR}/gwsim/config.cpp
  ${PROJECT_SOURCE_DIR}/gwsim/reply.cpp
  DIRECTORY ${PROJECT_SOURCE_DIR}/gwsim PROPERTIES UNITY_GROUP gwsim_core_16)
