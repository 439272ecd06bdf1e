//! The arithmetic of the reports: percentiles, Jain's fairness index, and the
//! first-answer latencies of a closed loop in which some connections never got one.

use std::time::Duration;

/// Nearest-rank percentile of sorted values; None when there are none.
pub fn percentile(sorted: &[f64], p: usize) -> Option<f64> {
    let rank = (sorted.len() * p).div_ceil(100).max(1);
    sorted.get(rank - 1).copied()
}

/// Jain's fairness index of the per-connection request counts,
/// (sum x)^2 / (n * sum x^2): 1 when every connection got the same share,
/// 1/n when one got everything. None when nothing was counted at all, where
/// the index is undefined.
pub fn jain(counts: &[u64]) -> Option<f64> {
    // In f64, where no sum of squares overflows; counts stay far below 2^53.
    let sum: f64 = counts.iter().map(|&x| x as f64).sum();
    let squares: f64 = counts.iter().map(|&x| (x as f64) * (x as f64)).sum();
    (squares > 0.0).then(|| sum * sum / (counts.len() as f64 * squares))
}

/// The first-answer latencies of all connections in milliseconds, sorted. A
/// connection that never got an answer counts as having waited until `end`
/// (a lower bound of what it would have waited), so that the percentiles see
/// it rather than only the connections that were served.
pub fn first_answers_ms(firsts: &[(Duration, Option<Duration>)], end: Duration) -> Vec<f64> {
    let mut ms: Vec<f64> = firsts
        .iter()
        .map(|&(begun, first)| first.unwrap_or_else(|| end.saturating_sub(begun)))
        .map(|d| d.as_secs_f64() * 1e3)
        .collect();
    ms.sort_by(f64::total_cmp);
    ms
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn percentiles_take_the_nearest_rank() {
        let hundred: Vec<f64> = (1..=100).map(f64::from).collect();
        assert_eq!(percentile(&hundred, 50), Some(50.0));
        assert_eq!(percentile(&hundred, 99), Some(99.0));
        assert_eq!(percentile(&[7.0], 99), Some(7.0));
        assert_eq!(percentile(&[1.0, 2.0, 3.0], 50), Some(2.0));
        assert_eq!(percentile(&[1.0, 2.0, 3.0], 99), Some(3.0));
        assert_eq!(percentile(&[], 50), None);
        // 2,000 values: p99 is the 1,980th.
        let many: Vec<f64> = (1..=2000).map(f64::from).collect();
        assert_eq!(percentile(&many, 99), Some(1980.0));
        assert_eq!(percentile(&many, 50), Some(1000.0));
    }

    #[test]
    fn fairness_is_one_for_equal_shares_and_one_over_n_for_a_single_winner() {
        let cases: [(&[u64], Option<f64>); 7] = [
            (&[5, 5, 5, 5], Some(1.0)),
            (&[1], Some(1.0)),
            (&[9, 0, 0], Some(1.0 / 3.0)),
            (&[1, 2, 3], Some(36.0 / 42.0)),
            // Half the connections never answered, the rest equal: 1/2.
            (&[10, 10, 0, 0], Some(0.5)),
            (&[0, 0], None),
            (&[], None),
        ];
        for (counts, expected) in cases {
            let got = jain(counts);
            match (got, expected) {
                (Some(g), Some(e)) => assert!((g - e).abs() < 1e-12, "{counts:?}: {g} != {e}"),
                _ => assert_eq!(got, expected, "{counts:?}"),
            }
        }
    }

    #[test]
    fn fairness_stays_exact_at_large_counts() {
        let counts = vec![400_000_u64; 5000];
        assert_eq!(jain(&counts), Some(1.0));
        let mut skewed = vec![100_u64; 1000];
        skewed.extend(vec![300_u64; 1000]);
        // (2000 * 200)^2 / (2000 * (1000 * 100^2 + 1000 * 300^2)) = 0.8
        assert!((jain(&skewed).unwrap() - 0.8).abs() < 1e-12);
    }

    #[test]
    fn an_unanswered_connection_counts_as_waiting_until_the_end() {
        let ms = Duration::from_millis;
        let firsts = [
            (ms(0), Some(ms(5))),
            (ms(10), None),       // connected at 10 ms, never answered: 990 ms
            (ms(2), Some(ms(1))), // answers are measured from each connect start
            (ms(1200), None),     // began after the end: 0, not a wrap-around
        ];
        assert_eq!(
            first_answers_ms(&firsts, ms(1000)),
            vec![0.0, 1.0, 5.0, 990.0]
        );
        let sorted = first_answers_ms(&firsts, ms(1000));
        assert_eq!(percentile(&sorted, 99), Some(990.0));
        assert_eq!(percentile(&sorted, 50), Some(1.0));
        assert!(first_answers_ms(&[], ms(1000)).is_empty());
    }
}
