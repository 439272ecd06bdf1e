//! Load and memory client of bench/server.sh. Each mode prints one JSON object.
//!
//!   loadclient load   ENDPOINT [--connections 2000] [--requests 50] [--timeout 120]
//!   loadclient closed ENDPOINT [--connections 2000] [--seconds 10] [--resets 0] [--reset-peers 16]
//!   loadclient memory ENDPOINT [--idle 1000] [--line-mib 64] [--timeout 30] [--pid PID]
//!   loadclient wait   ENDPOINT [--timeout 10]
//!
//! ENDPOINT is host:port, or a Unix socket path (anything holding a '/').
//!
//! `load` gives each connection a fixed number of requests; `closed` keeps every
//! connection asking, one request at a time, for a fixed time, and reports how
//! evenly the server shared itself out. `--resets` adds that many peers a second
//! that send one request and close with its answer unread, which resets the
//! connection: a server logs those, so they make its log output matter.

use std::collections::BTreeMap;
use std::io::{self, Write as _};
use std::net::{SocketAddr, ToSocketAddrs};
use std::path::PathBuf;
use std::sync::{Arc, OnceLock};
use std::time::Duration;

use serde_json::json;
use tokio::io::{AsyncBufReadExt, AsyncRead, AsyncReadExt, AsyncWrite, AsyncWriteExt, BufReader};
use tokio::net::{TcpStream, UnixStream};
use tokio::sync::{Barrier, watch};
use tokio::time::{Instant, MissedTickBehavior, interval_at, sleep, timeout, timeout_at};

mod stats;
use stats::{first_answers_ms, jain, percentile};

/// Clear glyphCipher signal, then JSON-RPC lines.
const SIGNAL: [u8; 2] = [0xEC, 0x01];

trait Stream: AsyncRead + AsyncWrite + Unpin + Send {}
impl<T: AsyncRead + AsyncWrite + Unpin + Send> Stream for T {}

#[derive(Clone)]
enum Endpoint {
    Tcp(SocketAddr),
    Uds(PathBuf),
}

impl Endpoint {
    fn parse(text: &str) -> Self {
        if text.contains('/') {
            return Self::Uds(PathBuf::from(text));
        }
        let addr = text.to_socket_addrs().ok().and_then(|mut a| a.next());
        Self::Tcp(addr.unwrap_or_else(|| die(&format!("not host:port nor a socket path: {text}"))))
    }

    async fn connect(&self) -> io::Result<Box<dyn Stream>> {
        Ok(match self {
            Self::Tcp(addr) => {
                let stream = TcpStream::connect(addr).await?;
                // Request lines are small; none may wait on Nagle's algorithm.
                stream.set_nodelay(true)?;
                Box::new(stream)
            }
            Self::Uds(path) => Box::new(UnixStream::connect(path).await?),
        })
    }
}

/// Why a connect failed, in the words an operator looks for.
fn connect_reason(e: &io::Error) -> String {
    match e.kind() {
        // A Unix listener whose backlog is full refuses at once with EAGAIN.
        io::ErrorKind::WouldBlock => "EAGAIN".to_owned(),
        io::ErrorKind::ConnectionRefused => "refused".to_owned(),
        io::ErrorKind::ConnectionReset => "reset".to_owned(),
        io::ErrorKind::TimedOut => "timed out".to_owned(),
        other => format!("{other:?}"),
    }
}

/// Counts of each distinct text.
fn tally<'a>(texts: impl Iterator<Item = &'a String>) -> BTreeMap<String, u64> {
    let mut counts = BTreeMap::new();
    for text in texts {
        *counts.entry(text.clone()).or_default() += 1;
    }
    counts
}

fn die(message: &str) -> ! {
    eprintln!("loadclient: {message}");
    std::process::exit(2);
}

/// `--name value` options after the mode and the endpoint.
struct Options(BTreeMap<String, String>);

impl Options {
    fn parse(args: &[String]) -> Self {
        let mut map = BTreeMap::new();
        let mut it = args.iter();
        while let Some(name) = it.next() {
            let Some(name) = name.strip_prefix("--") else {
                die(&format!("unexpected {name}"))
            };
            let Some(value) = it.next() else {
                die(&format!("--{name} needs a value"))
            };
            map.insert(name.to_owned(), value.clone());
        }
        Self(map)
    }

    fn number(&self, name: &str, default: u64) -> u64 {
        self.0.get(name).map_or(default, |v| {
            v.parse().unwrap_or_else(|_| die(&format!("--{name} {v}")))
        })
    }
}

#[tokio::main]
async fn main() {
    let args: Vec<String> = std::env::args().skip(1).collect();
    if args.len() < 2 {
        die("usage: loadclient load|closed|memory|wait ENDPOINT [--option value]...");
    }
    let endpoint = Endpoint::parse(&args[1]);
    let options = Options::parse(&args[2..]);
    let report = match args[0].as_str() {
        "load" => load(endpoint, &options).await,
        "closed" => closed(endpoint, &options).await,
        "memory" => memory(endpoint, &options).await,
        "wait" => wait(&endpoint, &options).await,
        other => die(&format!("unknown mode {other}")),
    };
    println!("{report}");
}

/// Connects until the server accepts, so that a run starts on a listening server.
async fn wait(endpoint: &Endpoint, options: &Options) -> serde_json::Value {
    let deadline = Instant::now() + Duration::from_secs(options.number("timeout", 10));
    loop {
        match endpoint.connect().await {
            Ok(_) => return json!({ "ready": true }),
            Err(e) if Instant::now() >= deadline => die(&format!("server not reachable: {e}")),
            Err(_) => sleep(Duration::from_millis(50)).await,
        }
    }
}

/// What one connection of the load run ended with.
struct Outcome {
    first_answer: Option<Duration>,
    answered: u64,
    failure: Option<String>,
    connect_failure: Option<String>,
    end: Instant,
}

async fn load(endpoint: Endpoint, options: &Options) -> serde_json::Value {
    let connections = options.number("connections", 2000);
    let requests = options.number("requests", 50);
    let limit = Duration::from_secs(options.number("timeout", 120));
    // Every task connects once all are spawned; the last to arrive starts the clock.
    let barrier = Arc::new(Barrier::new(
        usize::try_from(connections).unwrap_or(usize::MAX),
    ));
    let start = Arc::new(OnceLock::new());
    let mut tasks = Vec::new();
    for index in 0..connections {
        let (endpoint, barrier, start) = (endpoint.clone(), barrier.clone(), start.clone());
        tasks.push(tokio::spawn(async move {
            if barrier.wait().await.is_leader() {
                start.set(Instant::now()).ok();
            }
            converse(&endpoint, index * requests, requests, limit).await
        }));
    }
    let mut outcomes = Vec::new();
    for task in tasks {
        outcomes.push(
            task.await
                .unwrap_or_else(|e| die(&format!("task failed: {e}"))),
        );
    }

    let start = start.get().copied().unwrap_or_else(Instant::now);
    let end = outcomes.iter().map(|o| o.end).max().unwrap_or(start);
    let seconds = (end - start).as_secs_f64();
    let answered: u64 = outcomes.iter().map(|o| o.answered).sum();
    let mut firsts: Vec<f64> = outcomes
        .iter()
        .filter_map(|o| o.first_answer)
        .map(|d| d.as_secs_f64() * 1e3)
        .collect();
    firsts.sort_by(f64::total_cmp);
    let failures = tally(outcomes.iter().filter_map(|o| o.failure.as_ref()));
    let connect_failures = tally(outcomes.iter().filter_map(|o| o.connect_failure.as_ref()));
    json!({
        "connections": connections,
        "requests_per_connection": requests,
        "answered": answered,
        "seconds": seconds,
        "requests_per_second": if seconds > 0.0 { answered as f64 / seconds } else { 0.0 },
        "first_answer_p50_ms": percentile(&firsts, 50),
        "first_answer_p99_ms": percentile(&firsts, 99),
        "failed": failures.values().sum::<u64>(),
        "failures": failures,
        "never_answered": outcomes.iter().filter(|o| o.first_answer.is_none()).count(),
        "failed_connects": connect_failures.values().sum::<u64>(),
        "connect_failures": connect_failures,
    })
}

/// One connection: the signal, then `requests` liveness calls one at a time.
async fn converse(endpoint: &Endpoint, first_id: u64, requests: u64, limit: Duration) -> Outcome {
    let begun = Instant::now();
    let mut first_answer = None;
    let mut answered = 0;
    let mut connect_failure = None;
    let mut connected = false;
    let exchange = async {
        let stream = endpoint.connect().await.map_err(|e| {
            connect_failure = Some(connect_reason(&e));
            format!("connect: {:?}", e.kind())
        })?;
        connected = true;
        let mut stream = BufReader::new(stream);
        // The signal goes out with the first request, in one segment: when a full
        // listen queue makes the kernel answer with SYN cookies, a lost first
        // segment would otherwise leave the server a stream without its signal.
        let mut request = SIGNAL.to_vec();
        let mut reply = Vec::new();
        for id in first_id..first_id + requests {
            call(&mut stream, &mut request, &mut reply, id).await?;
            if first_answer.is_none() {
                first_answer = Some(begun.elapsed());
            }
            answered += 1;
        }
        Ok(())
    };
    let failure = match timeout_at(begun + limit, exchange).await {
        Ok(Ok(())) => None,
        Ok(Err(failure)) => Some(failure),
        Err(_) => Some("timeout".to_owned()),
    };
    if failure.as_deref() == Some("timeout") && !connected {
        connect_failure = Some("still connecting at the end".to_owned());
    }
    Outcome {
        first_answer,
        answered,
        failure,
        connect_failure,
        end: Instant::now(),
    }
}

/// What one connection of the closed loop did.
struct Turns {
    /// When it began to connect, from the start of the run.
    begun: Duration,
    /// Its first answer, from `begun`.
    first_answer: Option<Duration>,
    answered: u64,
    connect_failure: Option<String>,
    failure: Option<String>,
}

/// N connections, each asking again as soon as it is answered, for a fixed time.
async fn closed(endpoint: Endpoint, options: &Options) -> serde_json::Value {
    let connections = options.number("connections", 2000);
    let duration = Duration::from_secs(options.number("seconds", 10));
    let resets = options.number("resets", 0);
    let reset_peers = options.number("reset-peers", 16).max(1);
    // Every task waits for one start time, sent once all of them are spawned.
    let (go, started) = watch::channel(None::<Instant>);
    let mut tasks = Vec::new();
    for index in 0..connections {
        let (endpoint, mut started) = (endpoint.clone(), started.clone());
        tasks.push(tokio::spawn(async move {
            let start = started_at(&mut started).await;
            take_turns(&endpoint, index << 32, start, start + duration).await
        }));
    }
    let mut resetters = Vec::new();
    let peers = if resets > 0 { reset_peers } else { 0 };
    for peer in 0..peers {
        let (endpoint, mut started) = (endpoint.clone(), started.clone());
        // Each peer keeps its share of the rate, the peers' ticks spread evenly.
        let period = Duration::from_secs_f64(reset_peers as f64 / resets as f64);
        let offset = period.mul_f64(peer as f64 / reset_peers as f64);
        resetters.push(tokio::spawn(async move {
            let start = started_at(&mut started).await;
            reset_for(&endpoint, start + offset, period, start + duration).await
        }));
    }
    let start = Instant::now();
    go.send_replace(Some(start));

    let mut turns = Vec::new();
    for task in tasks {
        turns.push(
            task.await
                .unwrap_or_else(|e| die(&format!("task failed: {e}"))),
        );
    }
    let (mut reset, mut reset_failures) = (0_u64, BTreeMap::<String, u64>::new());
    for task in resetters {
        let (done, failures) = task
            .await
            .unwrap_or_else(|e| die(&format!("task failed: {e}")));
        reset += done;
        for (failure, count) in failures {
            *reset_failures.entry(failure).or_default() += count;
        }
    }

    let answered: u64 = turns.iter().map(|t| t.answered).sum();
    let counts: Vec<u64> = turns.iter().map(|t| t.answered).collect();
    let firsts: Vec<_> = turns.iter().map(|t| (t.begun, t.first_answer)).collect();
    let firsts = first_answers_ms(&firsts, duration);
    let connect_failures = tally(turns.iter().filter_map(|t| t.connect_failure.as_ref()));
    let failures = tally(turns.iter().filter_map(|t| t.failure.as_ref()));
    json!({
        "connections": connections,
        "seconds": duration.as_secs_f64(),
        "answered": answered,
        "requests_per_second": answered as f64 / duration.as_secs_f64(),
        "fairness": jain(&counts),
        "per_connection_min": counts.iter().min(),
        "per_connection_max": counts.iter().max(),
        "never_answered": turns.iter().filter(|t| t.first_answer.is_none()).count(),
        "first_answer_p50_ms": percentile(&firsts, 50),
        "first_answer_p99_ms": percentile(&firsts, 99),
        "failed_connects": connect_failures.values().sum::<u64>(),
        "connect_failures": connect_failures,
        "failed": connect_failures.values().sum::<u64>() + failures.values().sum::<u64>(),
        "failures": failures,
        "resets": { "per_second": resets, "done": reset, "failures": reset_failures },
    })
}

async fn started_at(started: &mut watch::Receiver<Option<Instant>>) -> Instant {
    match started.wait_for(Option::is_some).await {
        Ok(start) => start.unwrap_or_else(Instant::now),
        Err(_) => die("the run never started"),
    }
}

/// One connection of the closed loop: connect, then one request at a time until
/// `deadline`. A request still unanswered at the deadline is not counted, nor
/// held against the server.
async fn take_turns(
    endpoint: &Endpoint,
    first_id: u64,
    start: Instant,
    deadline: Instant,
) -> Turns {
    let mut turns = Turns {
        begun: start.elapsed(),
        first_answer: None,
        answered: 0,
        connect_failure: None,
        failure: None,
    };
    let stream = match timeout_at(deadline, endpoint.connect()).await {
        Ok(Ok(stream)) => stream,
        Ok(Err(e)) => {
            turns.connect_failure = Some(connect_reason(&e));
            return turns;
        }
        Err(_) => {
            // Still connecting when the run ended: as failed as a refusal.
            turns.connect_failure = Some("still connecting at the end".to_owned());
            return turns;
        }
    };
    let mut stream = BufReader::new(stream);
    let mut request = SIGNAL.to_vec(); // sent with the first request, as in `load`
    let mut reply = Vec::new();
    for id in first_id.. {
        match timeout_at(deadline, call(&mut stream, &mut request, &mut reply, id)).await {
            // The timer is checked after the read: an answer that arrived while
            // thousands of tasks woke at the deadline is past it, and not counted.
            Ok(Ok(())) if Instant::now() > deadline => break,
            Ok(Ok(())) => {}
            Ok(Err(failure)) => {
                turns.failure = Some(failure);
                break;
            }
            Err(_) => break,
        }
        if turns.first_answer.is_none() {
            turns.first_answer = Some(start.elapsed().saturating_sub(turns.begun));
        }
        turns.answered += 1;
        if Instant::now() >= deadline {
            break;
        }
    }
    turns
}

/// One resetting peer: a reset every `period` from `first` until `deadline`
/// (ticks it is too slow for are skipped); how many it did, and what failed.
async fn reset_for(
    endpoint: &Endpoint,
    first: Instant,
    period: Duration,
    deadline: Instant,
) -> (u64, BTreeMap<String, u64>) {
    let mut ticks = interval_at(first, period);
    ticks.set_missed_tick_behavior(MissedTickBehavior::Skip);
    let (mut done, mut failures) = (0, BTreeMap::<String, u64>::new());
    loop {
        if timeout_at(deadline, ticks.tick()).await.is_err() {
            break;
        }
        match timeout(Duration::from_secs(1), reset_once(endpoint)).await {
            Ok(Ok(())) => done += 1,
            Ok(Err(failure)) => *failures.entry(failure).or_default() += 1,
            Err(_) => {
                *failures
                    .entry("no answer within 1 s".to_owned())
                    .or_default() += 1
            }
        }
    }
    (done, failures)
}

/// Sends one request and closes with its answer unread: TCP then sends a
/// reset, and on a Unix socket the server's next read fails with ECONNRESET.
async fn reset_once(endpoint: &Endpoint) -> Result<(), String> {
    const REQUEST: &[u8] =
        b"\xEC\x01{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"health.liveness\"}\n";
    let connect = |e: io::Error| format!("connect: {}", connect_reason(&e));
    let io = |e: io::Error| format!("io: {:?}", e.kind());
    match endpoint {
        Endpoint::Tcp(addr) => {
            let mut stream = TcpStream::connect(addr).await.map_err(connect)?;
            stream.write_all(REQUEST).await.map_err(io)?;
            stream.readable().await.map_err(io)?;
        }
        Endpoint::Uds(path) => {
            let mut stream = UnixStream::connect(path).await.map_err(connect)?;
            stream.write_all(REQUEST).await.map_err(io)?;
            stream.readable().await.map_err(io)?;
        }
    }
    Ok(())
}

/// One liveness call: `request` (which may already hold the signal) gets the
/// request line appended and sent, then the reply line is read into `reply`
/// and checked.
async fn call(
    stream: &mut BufReader<Box<dyn Stream>>,
    request: &mut Vec<u8>,
    reply: &mut Vec<u8>,
    id: u64,
) -> Result<(), String> {
    let io = |e: io::Error| format!("io: {:?}", e.kind());
    writeln!(
        request,
        r#"{{"jsonrpc":"2.0","id":{id},"method":"health.liveness"}}"#
    )
    .map_err(io)?;
    stream.write_all(request).await.map_err(io)?;
    request.clear();
    reply.clear();
    stream.read_until(b'\n', reply).await.map_err(io)?;
    if reply.last() != Some(&b'\n') {
        return Err("short reply".to_owned());
    }
    if !answers(reply, id) {
        return Err("wrong reply".to_owned());
    }
    Ok(())
}

/// Whether a reply line is the result for request `id`: cheaper than parsing
/// it, so the client spends its share of the two cores on sending.
fn answers(reply: &[u8], id: u64) -> bool {
    let token = format!(r#""id":{id}"#);
    let has_id = reply
        .windows(token.len() + 1)
        .any(|w| w.starts_with(token.as_bytes()) && matches!(w[token.len()], b',' | b'}'));
    has_id && reply.windows(9).any(|w| w == br#""result":"#)
}

/// Idle connections plus one endless line, then whether the server still answers.
async fn memory(endpoint: Endpoint, options: &Options) -> serde_json::Value {
    let idle = options.number("idle", 1000);
    let line_bytes = options.number("line-mib", 64) << 20;
    let limit = Duration::from_secs(options.number("timeout", 30));

    let mut tasks = Vec::new();
    for _ in 0..idle {
        let endpoint = endpoint.clone();
        tasks.push(tokio::spawn(async move {
            let mut stream = endpoint
                .connect()
                .await
                .map_err(|e| format!("connect: {:?}", e.kind()))?;
            stream
                .write_all(&SIGNAL)
                .await
                .map_err(|e| format!("io: {:?}", e.kind()))?;
            Ok::<_, String>(stream)
        }));
    }
    let mut open = Vec::new();
    let mut idle_failures = BTreeMap::<String, u64>::new();
    for task in tasks {
        match task
            .await
            .unwrap_or_else(|e| die(&format!("task failed: {e}")))
        {
            Ok(stream) => open.push(stream),
            Err(failure) => *idle_failures.entry(failure).or_default() += 1,
        }
    }
    sleep(Duration::from_millis(500)).await;
    let rss_idle_kib = options
        .0
        .get("pid")
        .and_then(|pid| status_kib(pid, "VmRSS"));

    let mut sent = 0_u64;
    let mut reply = Vec::new();
    let outcome = match endpoint.connect().await {
        Err(e) => format!("connect failed: {:?}", e.kind()),
        Ok(mut stream) => {
            let chunk = vec![b'x'; 1 << 20];
            let write = async {
                stream.write_all(&SIGNAL).await?;
                while sent < line_bytes {
                    let room = usize::try_from(line_bytes - sent)
                        .unwrap_or(usize::MAX)
                        .min(chunk.len());
                    sent += stream.write(&chunk[..room]).await? as u64;
                }
                io::Result::Ok(())
            };
            let written = timeout(limit, write).await;
            // Whatever the server said before closing, or its answer to the whole line.
            let read = timeout(Duration::from_secs(3), stream.read_to_end(&mut reply)).await;
            match (written, read) {
                (Err(_), _) => "stalled: the server stopped reading".to_owned(),
                (Ok(Err(e)), _) => format!("closed by the server while sending ({:?})", e.kind()),
                (Ok(Ok(())), Ok(_)) => "all sent, then closed by the server".to_owned(),
                (Ok(Ok(())), Err(_)) => "all sent, connection still open".to_owned(),
            }
        }
    };
    let reply = String::from_utf8_lossy(&reply[..reply.len().min(300)]).into_owned();

    // A fresh connection while the idle ones stay open.
    let probe = async {
        let mut stream = BufReader::new(endpoint.connect().await.ok()?);
        let request = b"\xEC\x01{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"health.liveness\"}\n";
        stream.write_all(request).await.ok()?;
        let mut line = Vec::new();
        stream.read_until(b'\n', &mut line).await.ok()?;
        answers(&line, 1).then_some(())
    };
    let still_answers = matches!(timeout(Duration::from_secs(5), probe).await, Ok(Some(())));
    drop(open);

    json!({
        "idle_open": idle - idle_failures.values().sum::<u64>(),
        "idle_failures": idle_failures,
        "rss_idle_kib": rss_idle_kib,
        "line_bytes": line_bytes,
        "line_sent": sent,
        "line_outcome": outcome,
        "line_reply": reply.trim_end(),
        "still_answers": still_answers,
    })
}

/// A `Vm…` field of /proc/PID/status, in KiB.
fn status_kib(pid: &str, field: &str) -> Option<u64> {
    let status = std::fs::read_to_string(format!("/proc/{pid}/status")).ok()?;
    let line = status
        .lines()
        .find(|l| l.starts_with(field) && l[field.len()..].starts_with(':'))?;
    line[field.len() + 1..]
        .trim()
        .trim_end_matches("kB")
        .trim()
        .parse()
        .ok()
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn a_reply_answers_only_its_own_id() {
        let cases: [(&[u8], u64, bool); 6] = [
            (
                br#"{"id":12,"jsonrpc":"2.0","result":{"alive":true}}"#,
                12,
                true,
            ),
            (
                br#"{"jsonrpc":"2.0","result":{"alive":true},"id":12}"#,
                12,
                true,
            ),
            (
                br#"{"id":12,"jsonrpc":"2.0","result":{"alive":true}}"#,
                1,
                false,
            ),
            (
                br#"{"id":1,"jsonrpc":"2.0","result":{"alive":true}}"#,
                12,
                false,
            ),
            (
                br#"{"error":{"code":-32600},"id":12,"jsonrpc":"2.0"}"#,
                12,
                false,
            ),
            (br#"{"id":12"#, 12, false),
        ];
        for (reply, id, expected) in cases {
            assert_eq!(
                answers(reply, id),
                expected,
                "{}",
                String::from_utf8_lossy(reply)
            );
        }
    }
}
