# The sources of korvane_core, folder by folder (server/main.cpp, the process
# entry, belongs to the korvane executable). A new source file is listed here.
set(KORVANE_SOURCES)
function(korvane_sources folder)
  list(TRANSFORM ARGN PREPEND ${CMAKE_SOURCE_DIR}/${folder}/)
  list(TRANSFORM ARGN APPEND .cpp)
  set(KORVANE_SOURCES ${KORVANE_SOURCES} ${ARGN} PARENT_SCOPE)
endfunction()

korvane_sources(base/biz assert biz_error)
korvane_sources(base/cache timed_cache value_codec)
korvane_sources(base/config config host_port secret_key_file)
korvane_sources(base/ctx account_work log_handler path_ids permission_handler
  redis_link redis_permission_registry req_ctx token token_floors)
korvane_sources(base/global global)
korvane_sources(base/httpx answer_writer background client_address content_disposition engine framing http_ctx http_date
  http_session io_thread multipart request server static_files work_pool ws_session
  ws_token_protocol)
korvane_sources(base/logger logger stack_dump)
korvane_sources(base/metrics metrics)
korvane_sources(base/middleware cors)
korvane_sources(base/model db db_options fields model naming operations result sql_value)
korvane_sources(base/mysqlx mysqlx)
korvane_sources(base/starter health metrics_server open_mysql schema_migrations service_notify web_server)
korvane_sources(base/utils chunked_text crypto_utils json json_text local_time map2struct secret_box
  shell_quote sql_tokens str_utils struct_blank template time_zone totp utf8 yml)
korvane_sources(server/devops/apis cast_download db machine machine_file machine_file_ops
  machine_sample machine_script script_run script_run_watch terminal_session)
korvane_sources(server/devops/application db_app db_export file_download file_mode file_path
  file_upload file_view history_queue machine_app machine_file_app machine_password
  machine_sample_app machine_script_app running_queries sample_series script_exec script_runs
  status_sampler tar_download terminal_open terminal_session_app terminal_tickets terminal_watch
  upload_stream)
korvane_sources(server/devops/infrastructure/db conn_pool connection console_reads db db_cache
  metadata server_files)
korvane_sources(server/devops/infrastructure/machine cli_cache cli_closer conn_info connection dial host_key
  io_timeout machine output_ring output_tail session sftp_cli sftp_packets sftp_transfer shell ssh_error status
  terminal_recording terminal_registry ws_shell_session)
korvane_sources(server/devops/infrastructure/persistence db_query_repo db_repo db_sql_repo
  machine_file_repo machine_repo machine_sample_repo machine_script_repo script_run_repo
  terminal_session_repo)
korvane_sources(server/devops/routers db_router machine machine_file machine_sample machine_script
  script_run terminal_session)
korvane_sources(server/initialize api_reference app command_line features router secret_key_rotation
  shared_store)
korvane_sources(server/sys/apis account grants op_log resource role)
korvane_sources(server/sys/apis/vo resource)
korvane_sources(server/sys/application account_app account_tokens login_throttle op_log_app
  op_log_writer redis_login_throttle resource_app role_app sign_in_ticket totp_app)
korvane_sources(server/sys/infrastructure/persistence account_repo account_totp_repo op_log_repo
  resource_repo role_repo token_floor_repo)
korvane_sources(server/sys/routers account op_log resource role)
