//! The least a corvel server does: one task per connection, the clear signal
//! `0xEC 0x01`, then one fixed-shape answer per request line. The request is
//! parsed with serde_json, as the generated server parses it.
//! Endpoint: `TRANSPORT_ENDPOINT`, the same JSON the generated server reads.
//!
//! It logs as the generated server does (tracing's fmt subscriber on stdout,
//! `RUST_LOG` as the filter, info by default), and a connection that fails
//! on a read or a write costs one WARN line, as it does there: a peer that
//! resets costs both servers the same log output, which matters when the
//! log's reader is slow.

use std::net::SocketAddr;

use serde_json::{Value, json};
use tokio::io::{AsyncBufReadExt, AsyncRead, AsyncReadExt, AsyncWrite, AsyncWriteExt, BufReader};
use tokio::net::{TcpSocket, UnixSocket};
use tracing::{info, warn};
use tracing_subscriber::EnvFilter;

/// Asks for the largest listen queue, which the kernel caps at
/// net.core.somaxconn (tokio's Unix listener gets the same): at thousands of
/// connects at once, a queue of the baseline's own choosing would otherwise
/// decide the comparison.
const BACKLOG: u32 = u32::MAX;

async fn serve(stream: impl AsyncRead + AsyncWrite + Unpin) {
    let mut stream = BufReader::new(stream);
    let mut signal = [0_u8; 2];
    if let Err(e) = stream.read_exact(&mut signal).await {
        if e.kind() != std::io::ErrorKind::UnexpectedEof {
            warn!("Connection read error: {e}");
        }
        return;
    }
    if signal != [0xEC, 0x01] {
        return;
    }
    let mut line = String::new();
    loop {
        match stream.read_line(&mut line).await {
            Ok(0) => return,
            Ok(_) => {}
            Err(e) => {
                warn!("Read error: {e}");
                return;
            }
        }
        let request = serde_json::from_str::<Value>(line.trim()).unwrap_or(Value::Null);
        let id = request.get("id").cloned().unwrap_or(Value::Null);
        let mut reply =
            json!({ "jsonrpc": "2.0", "id": id, "result": { "alive": true } }).to_string();
        reply.push('\n');
        if let Err(e) = stream.write_all(reply.as_bytes()).await {
            warn!("Write error: {e}");
            return;
        }
        line.clear();
    }
}

#[tokio::main]
async fn main() -> std::io::Result<()> {
    let filter = EnvFilter::try_from_default_env().unwrap_or_else(|_| EnvFilter::new("info"));
    tracing_subscriber::fmt()
        .with_env_filter(filter)
        .with_ansi(false)
        .init();
    let endpoint: Value =
        serde_json::from_str(&std::env::var("TRANSPORT_ENDPOINT").unwrap_or_default())?;
    if let Some(path) = endpoint["path"].as_str() {
        let _ = std::fs::remove_file(path); // left by an earlier run
        let socket = UnixSocket::new_stream()?;
        socket.bind(path)?;
        let listener = socket.listen(BACKLOG)?;
        info!("Listening on unix://{path}");
        loop {
            tokio::spawn(serve(listener.accept().await?.0));
        }
    }
    let host = endpoint["host"].as_str().unwrap_or("127.0.0.1");
    let port = u16::try_from(endpoint["port"].as_u64().unwrap_or(0)).unwrap_or(0);
    let address = SocketAddr::new(host.parse().map_err(std::io::Error::other)?, port);
    let socket = TcpSocket::new_v4()?; // the script binds 127.0.0.1
    socket.bind(address)?;
    let listener = socket.listen(BACKLOG)?;
    info!("Listening on tcp://{address}");
    loop {
        let (stream, _) = listener.accept().await?;
        stream.set_nodelay(true)?; // as the generated server sets it
        tokio::spawn(serve(stream));
    }
}
