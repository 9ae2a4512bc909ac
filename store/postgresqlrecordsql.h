#pragma once

// The statements by which the PostgreSQL store writes a batch of records.
namespace att::pgsql {

// A batch of records in one statement: each record's (Checktime, Userid) is
// looked up among the rows stored, and the first of equal pairs in the batch
// is inserted. The statement answers, for each record it meant to store, its
// ordinal, whether a row of its pair was stored, and the number of rows
// stored. Every other record repeats a stored row or an earlier one of the
// batch. %1 is where insert-if-absent goes when a unique index on
// (Checktime, Userid) allows it: then a row that another importer stored
// meanwhile is skipped instead of failing the batch, and the answer tells
// which. %2 orders the inserts: by ordinal, so that Logid follows the log, or
// by the index's key, so that importers inserting the same pairs never wait
// for each other in a circle.
inline constexpr char kBatchStatement[] = R"(WITH input AS (
    SELECT * FROM unnest($1::bigint[], $2::timestamp[], $3::integer[], $4::text[],
                         $5::integer[], $6::integer[], $7::boolean[])
        WITH ORDINALITY AS r(userid, checktime, checktype, sensorid, worktype, attflag, opendoorflag, n)
), fresh AS (
    SELECT DISTINCT ON (r.checktime, r.userid) r.* FROM input r
    WHERE NOT EXISTS (SELECT 1 FROM checkinout c WHERE c.userid = r.userid AND c.checktime = r.checktime)
    ORDER BY r.checktime, r.userid, r.n
), stored AS (
    INSERT INTO checkinout (userid, checktime, checktype, sensorid, worktype, attflag, opendoorflag)
    SELECT userid, checktime, checktype, sensorid, worktype, attflag, opendoorflag FROM fresh ORDER BY %2
    %1
    RETURNING userid, checktime
)
SELECT f.n, s.userid IS NOT NULL, (SELECT count(*) FROM stored)
FROM fresh f LEFT JOIN stored s ON s.userid = f.userid AND s.checktime = f.checktime)";
inline constexpr char kInsertIfAbsent[] = "ON CONFLICT (checktime, userid) DO NOTHING";
inline constexpr char kLogOrder[] = "n";
inline constexpr char kKeyOrder[] = "checktime, userid, n";

// The bulk path's look before its copy: the ordinals of a batch's records
// whose (Checktime, Userid) is stored already. The server takes the batch for
// a few rows (it cannot see into the array), so it looks each record up
// through an index on the pair when there is one, never reading the whole
// table. %1 is where a record later than every stored row skips its lookup,
// when an index led by Checktime finds that time in one step: a log's new
// records come after the rows stored before them.
inline constexpr char kCheckStatement[] = R"(SELECT r.n
FROM unnest($1::bigint[], $2::timestamp[]) WITH ORDINALITY AS r(userid, checktime, n)
WHERE %1 EXISTS (SELECT 1 FROM checkinout c WHERE c.userid = r.userid AND c.checktime = r.checktime))";
inline constexpr char kLaterThanStored[] = "r.checktime <= (SELECT max(checktime) FROM checkinout) AND";

// Without the unique index, after a batch's copy and under the move lock: the
// ordinals of the copied records whose pair has another row beside the one
// just copied: stored before the copy, or by another importer meanwhile.
inline constexpr char kTwinStatement[] = R"(SELECT r.n
FROM unnest($1::bigint[], $2::timestamp[]) WITH ORDINALITY AS r(userid, checktime, n)
WHERE (SELECT count(*) FROM (SELECT 1 FROM checkinout c WHERE c.userid = r.userid AND c.checktime = r.checktime
                             LIMIT 2) AS t) = 2)";

// Which of the check types asked for have a Status row.
inline constexpr char kKnownCheckTypes[] = "SELECT statusid FROM status WHERE statusid = ANY($1::integer[])";

// The quoted names of Checkinout's deferrable foreign keys, or null when it
// has none. A copy defers their checks to a statement of its own right after
// it. Checked at the copy's end, each row's check can cost the server time
// in proportion to the rows the copy buffered (a thousand at most), as it
// walks its bookkeeping of their slots (on some connections, not on others);
// checked after the copy, it costs the same on every connection. Other
// writers still have the keys checked at once.
inline constexpr char kDeferrableChecks[] = R"(SELECT string_agg(quote_ident(n.nspname) || '.' || quote_ident(c.conname), ', ')
FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace
WHERE c.conrelid = 'checkinout'::regclass AND c.contype = 'f' AND c.condeferrable)";

// The new records of a batch, straight into the table, in a savepoint of
// their own so that a refusal undoes the copy alone. %1 is where the
// deferrable foreign keys are deferred.
inline constexpr char kCopyStatement[] =
    "SAVEPOINT att_records; %1"
    "COPY checkinout (userid, checktime, checktype, sensorid, worktype, attflag, opendoorflag) FROM STDIN";

// The same beside other importers, with the unique index: a copy that waits
// for another importer's new row longer than a batch usually takes fails
// (SQLSTATE 55P03) instead, and its batch goes in key order by statement.
// Two copies of the same pairs in opposite orders would wait for each other
// until the server's deadlock check (a second by default) failed one of them.
// The wait's limit ends with the savepoint, or is reset after the copy.
inline constexpr char kCopyBesideOthers[] =
    "SAVEPOINT att_records; "
    "SET LOCAL lock_timeout = 100; %1"
    "COPY checkinout (userid, checktime, checktype, sensorid, worktype, attflag, opendoorflag) FROM STDIN";
inline constexpr char kCopiedBesideOthers[] = "RELEASE SAVEPOINT att_records; SET LOCAL lock_timeout TO DEFAULT";

}  // namespace att::pgsql
