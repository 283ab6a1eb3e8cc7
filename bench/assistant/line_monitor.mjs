// The reference monitor of the latency benchmark: a plugin monitor that
// prints each line it is sent on 127.0.0.1 as a plain line, with nothing
// between the sender and the client but one loopback connection.
//
//   node line_monitor.mjs PORT_FILE
import fs from 'node:fs';
import net from 'node:net';

const server = net.createServer((socket) => {
  let text = '';
  socket.setEncoding('utf8');
  socket.on('data', (chunk) => {
    text += chunk;
    let end;
    while ((end = text.indexOf('\n')) >= 0) {
      process.stdout.write(text.slice(0, end + 1));
      text = text.slice(end + 1);
    }
  });
});
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(process.argv[2], String(server.address().port));
});
