// The request handlers of the web interface, as registered by
// web_server_start. Each returns the HTTP status of the reply it sent.
#pragma once

struct mg_connection;

int handle_admin_page(struct mg_connection *conn, void *cbdata);  // cbdata: the page's file name
int handle_upload(struct mg_connection *conn, void *cbdata);      // cbdata: the target directory

int handle_api_jpeg(struct mg_connection *conn, void *cbdata);
int handle_api_stream(struct mg_connection *conn, void *cbdata);
int handle_api_json(struct mg_connection *conn, void *cbdata);
int handle_api_result(struct mg_connection *conn, void *cbdata);  // the result document
int handle_info_version(struct mg_connection *conn, void *cbdata);
int handle_info_cpuid(struct mg_connection *conn, void *cbdata);

int handle_program_status(struct mg_connection *conn, void *cbdata);
int handle_program_start(struct mg_connection *conn, void *cbdata);
int handle_program_stop(struct mg_connection *conn, void *cbdata);

int handle_system_upgrade(struct mg_connection *conn, void *cbdata);
int handle_system_reboot(struct mg_connection *conn, void *cbdata);
int handle_system_clean(struct mg_connection *conn, void *cbdata);
int handle_system_erase(struct mg_connection *conn, void *cbdata);
int handle_system_chpasswd(struct mg_connection *conn, void *cbdata);
int handle_system_mqtt(struct mg_connection *conn, void *cbdata);

int handle_onvif_device(struct mg_connection *conn, void *cbdata);  // ONVIF device service (SOAP)
int handle_onvif_media(struct mg_connection *conn, void *cbdata);   // ONVIF media service (SOAP)
