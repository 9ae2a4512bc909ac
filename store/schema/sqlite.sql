-- Attendance database, SQLite form.
-- Statements are separated by a semicolon at the end of a line.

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

CREATE INDEX Checkinout_Userid_Checktime ON Checkinout (Userid, Checktime);
