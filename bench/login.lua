-- wrk script: every request is a login of the benchmark account.
wrk.method = "POST"
wrk.body = '{"username":"bench","password":"benchmark-password"}'
wrk.headers["Content-Type"] = "application/json"
