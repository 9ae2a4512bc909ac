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

// Which of the check types asked for have a Status row.
inline constexpr char kKnownCheckTypes[] = "SELECT statusid FROM status WHERE statusid = ANY($1::integer[])";

// With the unique index: the new records of a batch, straight into the table,
// in a savepoint of their own so that a refusal undoes the copy alone.
inline constexpr char kCopyStatement[] =
    "SAVEPOINT att_records; "
    "COPY checkinout (userid, checktime, checktype, sensorid, worktype, attflag, opendoorflag) FROM STDIN";

// Without it: the new records of a batch, each with its ordinal, into a
// staging table of the session, while other importers write. Its rows go at
// the commit; those of an earlier batch of the same transaction go first.
inline constexpr char kStageStatement[] =
    "CREATE TEMP TABLE IF NOT EXISTS att_checkinout_staging (n integer, userid bigint, checktime timestamp, "
    "checktype integer, sensorid text, worktype integer, attflag integer, opendoorflag boolean) "
    "ON COMMIT DELETE ROWS; "
    "DELETE FROM att_checkinout_staging; "
    "SAVEPOINT att_staging; "
    "COPY att_checkinout_staging FROM STDIN";
inline constexpr char kDropStaged[] = "DELETE FROM att_checkinout_staging";

// Then, holding the move lock: the staged records whose pair another importer
// stored since the check (ordinal and 0), the others moved into the table in
// log order, and a row (0, the number moved) that tells every one went.
inline constexpr char kMoveStatement[] = R"(WITH found AS (
    SELECT s.n FROM att_checkinout_staging s
    WHERE EXISTS (SELECT 1 FROM checkinout c WHERE c.userid = s.userid AND c.checktime = s.checktime)
), moved AS (
    INSERT INTO checkinout (userid, checktime, checktype, sensorid, worktype, attflag, opendoorflag)
    SELECT userid, checktime, checktype, sensorid, worktype, attflag, opendoorflag FROM att_checkinout_staging s
    WHERE s.n NOT IN (SELECT n FROM found) ORDER BY s.n
    RETURNING 1
)
SELECT 0, count(*) FROM moved
UNION ALL SELECT n, 0 FROM found)";

}  // namespace att::pgsql
