//! The least a corvel server does: one task per connection, the clear signal
//! `0xEC 0x01`, then one fixed-shape answer per request line. The request is
//! parsed with serde_json, as the generated server parses it.
//! Endpoint: `TRANSPORT_ENDPOINT`, the same JSON the generated server reads.

use std::net::SocketAddr;

use serde_json::{Value, json};
use tokio::io::{AsyncBufReadExt, AsyncRead, AsyncReadExt, AsyncWrite, AsyncWriteExt, BufReader};
use tokio::net::{TcpSocket, UnixListener};

async fn serve(stream: impl AsyncRead + AsyncWrite + Unpin) {
    let mut stream = BufReader::new(stream);
    let mut signal = [0_u8; 2];
    if stream.read_exact(&mut signal).await.is_err() || signal != [0xEC, 0x01] {
        return;
    }
    let mut line = String::new();
    while matches!(stream.read_line(&mut line).await, Ok(n) if n > 0) {
        let request = serde_json::from_str::<Value>(line.trim()).unwrap_or(Value::Null);
        let id = request.get("id").cloned().unwrap_or(Value::Null);
        let mut reply =
            json!({ "jsonrpc": "2.0", "id": id, "result": { "alive": true } }).to_string();
        reply.push('\n');
        if stream.write_all(reply.as_bytes()).await.is_err() {
            return;
        }
        line.clear();
    }
}

#[tokio::main]
async fn main() -> std::io::Result<()> {
    let endpoint: Value =
        serde_json::from_str(&std::env::var("TRANSPORT_ENDPOINT").unwrap_or_default())?;
    if let Some(path) = endpoint["path"].as_str() {
        let _ = std::fs::remove_file(path); // left by an earlier run
        let listener = UnixListener::bind(path)?;
        loop {
            tokio::spawn(serve(listener.accept().await?.0));
        }
    }
    let host = endpoint["host"].as_str().unwrap_or("127.0.0.1");
    let port = u16::try_from(endpoint["port"].as_u64().unwrap_or(0)).unwrap_or(0);
    // tokio's TcpListener::bind listens with a backlog of 128, which a burst of
    // connects overflows; 1024, as a corvel server listens.
    let address = SocketAddr::new(host.parse().map_err(std::io::Error::other)?, port);
    let socket = TcpSocket::new_v4()?; // the script binds 127.0.0.1
    socket.bind(address)?;
    let listener = socket.listen(1024)?;
    loop {
        let (stream, _) = listener.accept().await?;
        stream.set_nodelay(true)?; // as the generated server sets it
        tokio::spawn(serve(stream));
    }
}
