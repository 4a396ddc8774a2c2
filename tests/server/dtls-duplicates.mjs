// werift's DTLS client resends its first hello when no answer came within
// 500 ms. When the other side answered the first one late (as on a loaded
// machine), the resent hello brings a second verify request, and the client
// fails its handshake on it for good: the connection never comes up. A
// verify request after the client has moved past that step is a stale
// duplicate, and a DTLS client is meant to drop it; importing this module
// makes werift's clients in this process do so. Both the relay (the client
// of the connections participants publish on) and scripted participants
// (clients of the connections they receive on) need it.
import { DtlsClient } from 'werift';

const HELLO_VERIFY_REQUEST = 3;
const SENT_HELLO_WITH_COOKIE = 3;

if (!DtlsClient.prototype.connect.dropsStaleVerifyRequests) {
  const connect = DtlsClient.prototype.connect;
  const patched = function connectDroppingStaleVerifyRequests(...args) {
    const handle = this.onHandleHandshakes;
    this.onHandleHandshakes = (assembled) => handle(this.dtls.flight >= SENT_HELLO_WITH_COOKIE
      ? assembled.filter((h) => h.msg_type !== HELLO_VERIFY_REQUEST) : assembled);
    return connect.apply(this, args);
  };
  patched.dropsStaleVerifyRequests = true;
  DtlsClient.prototype.connect = patched;
}
