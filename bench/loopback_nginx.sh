# Sourced by the benchmarks: nginx with TLS on a free loopback port, serving
# "$work/www" under the name "$hub". The caller sets $work and $hub, and
# `trap cleanup EXIT` stops nginx and removes $work.
#   start_nginx SUBJECT_ALT_NAMES WORKER_CONNECTIONS SERVER_LINES PROBE_PATH [HTTP_LINES]
# sets $port and $nginx_pid and returns once PROBE_PATH is served. HTTP_LINES
# go into the http block before the server (a map, a log format).
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

start_nginx() {
  local names="$1" connections="$2" server_lines="$3" probe_path="$4" http_lines="${5:-}"
  mkdir -p "$work/logs"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench \
    -addext "subjectAltName=$names" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 18443)
  local user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat > "$work/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections $connections; }
http {
  access_log off;
  client_body_temp_path $work/logs;
  proxy_temp_path $work/logs;
  fastcgi_temp_path $work/logs;
  uwsgi_temp_path $work/logs;
  scgi_temp_path $work/logs;
$http_lines
  server {
    listen 127.0.0.1:$port ssl;
    server_name $hub;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
$server_lines
  }
}
CONF
  nginx -c "$work/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null --cacert "$work/cert.pem" --connect-to "$hub:443:127.0.0.1:$port" \
      "https://$hub/$probe_path" -r 0-0 && return 0
    sleep 0.1
  done
  echo "nginx did not come up on port $port" >&2
  return 1
}
