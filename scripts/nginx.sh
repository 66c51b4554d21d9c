# Sourced by the demo and the feed benchmark.
# start_nginx DIR ROOT ACCESS_LOG: nginx on a free port of 127.0.0.1 serving
# ROOT, its files under DIR, ACCESS_LOG a path or "off"; stopped after ten
# minutes at most whatever happens to the caller. Sets $nginx_pid and $port;
# returns 1 when it could not start. The caller kills $nginx_pid at exit.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
start_nginx() {
  local dir=$1 root=$2 access=$3 p
  mkdir -p "$dir"
  nginx_pid=""
  port=""
  for _ in $(seq 1 20); do
    p=$((20000 + RANDOM % 30000))
    port_open "$p" && continue
    cat > "$dir/nginx.conf" <<EOF
daemon off;
master_process off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 64; }
http {
  types { application/json json; }
  default_type application/octet-stream;
  access_log $access;
  sendfile on;
  client_body_temp_path $dir/body; proxy_temp_path $dir/proxy; fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi; scgi_temp_path $dir/scgi;
  server { listen 127.0.0.1:$p; root $root; }
}
EOF
    timeout 600 nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
    nginx_pid=$!
    for _ in $(seq 1 50); do
      port_open "$p" && { port=$p; return 0; }
      kill -0 "$nginx_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  done
  return 1
}
