"""moto's S3 server for the tests and benches; a request that changes state
runs alone.

moto checks a conditional PUT (If-Match, If-None-Match) and stores the object
in two separate steps, so under load two concurrent PUTs that name the same
ETag can both succeed; S3 itself settles such a race atomically and lets one
of them through. Lease and commit tests depend on that, so every request but
a read (GET, HEAD) runs with nothing else in flight. Reads run alongside each
other, as a real store serves them, but never alongside a change.

Only S3 is served: requests go straight to moto's S3 application rather
than through its dispatcher, which looks the service up on every request
(a scan of moto's package folders each time).
Usage: python s3_test_server.py HOST PORT
"""
import contextlib
import os
import sys
import threading

from moto.moto_server.werkzeug_app import MotoRequestHandler, create_backend_app
from werkzeug.serving import run_simple

READS = ("GET", "HEAD")


class ReadWriteLock:
    """Many readers at once, or one writer. A waiting writer goes before
    readers that arrive after it, so a stream of reads cannot hold a change
    back."""

    def __init__(self):
        self._cv = threading.Condition()
        self._readers = 0
        self._writing = False
        self._writers_waiting = 0

    @contextlib.contextmanager
    def reading(self):
        with self._cv:
            self._cv.wait_for(lambda: not self._writing and self._writers_waiting == 0)
            self._readers += 1
        try:
            yield
        finally:
            with self._cv:
                self._readers -= 1
                if self._readers == 0:
                    self._cv.notify_all()

    @contextlib.contextmanager
    def writing(self):
        with self._cv:
            self._writers_waiting += 1
            self._cv.wait_for(lambda: not self._writing and self._readers == 0)
            self._writers_waiting -= 1
            self._writing = True
        try:
            yield
        finally:
            with self._cv:
                self._writing = False
                self._cv.notify_all()


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    os.environ.setdefault("MOTO_PORT", str(port))
    app = create_backend_app("s3")
    lock = ReadWriteLock()

    def guarded(environ, start_response):
        held = lock.reading() if environ.get("REQUEST_METHOD") in READS else lock.writing()
        with held:
            # The whole answer is produced under the lock, not only its start.
            return list(app(environ, start_response))

    run_simple(host, port, guarded, threaded=True, request_handler=MotoRequestHandler)


if __name__ == "__main__":
    main()
