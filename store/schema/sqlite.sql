-- Attendance database, SQLite form.
-- The script runs whole, in one transaction, on a new, empty database.

CREATE TABLE Status (
    Statusid   INTEGER PRIMARY KEY,
    StatusChar INTEGER,
    StatusText TEXT
);

CREATE TABLE FingerClient (
    Clientid     INTEGER,
    ClientName   TEXT,
    RecStatus    INTEGER,
    Clientnumber TEXT
);

-- Checktime holds 'YYYY-MM-DD HH:MM:SS'.
CREATE TABLE Checkinout (
    Logid        INTEGER PRIMARY KEY,
    Userid       INTEGER NOT NULL,
    Checktime    DATETIME NOT NULL,
    Checktype    INTEGER NOT NULL REFERENCES Status (Statusid),
    Sensorid     TEXT,
    WorkType     INTEGER,
    AttFlag      INTEGER,
    OpenDoorFlag BOOLEAN
);

-- Logs arrive in time order: an index led by Checktime takes each batch's new
-- entries on a few pages at its right edge, where one led by Userid would
-- scatter them over the whole index. Either order serves the repeat check.
CREATE INDEX Checkinout_Checktime_Userid ON Checkinout (Checktime, Userid);
