"""moto's S3 server for the tests, answering one request at a time.

moto checks a conditional PUT (If-Match, If-None-Match) and stores the object
in two separate steps, so under load two concurrent PUTs that name the same
ETag can both succeed; S3 itself settles such a race atomically and lets one
of them through. Lease and commit tests depend on that, so requests are
serialised here. Usage: python s3_test_server.py HOST PORT
"""
import os
import sys
import threading

from moto.moto_server.werkzeug_app import (DomainDispatcherApplication, MotoRequestHandler,
                                           create_backend_app)
from werkzeug.serving import run_simple


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    os.environ.setdefault("MOTO_PORT", str(port))
    app = DomainDispatcherApplication(create_backend_app)
    lock = threading.Lock()

    def one_at_a_time(environ, start_response):
        with lock:
            # The whole answer is produced under the lock, not only its start.
            return list(app(environ, start_response))

    run_simple(host, port, one_at_a_time, threaded=True, request_handler=MotoRequestHandler)


if __name__ == "__main__":
    main()
