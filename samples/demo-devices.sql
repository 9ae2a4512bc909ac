-- Terminals of the demo log (samples/attendance-log.txt). Terminal 2117 is
-- missing on purpose: its records keep the device id as their sensor id.
-- RecStatus 1 on the turnstile stores every check there as In (check type 0).
INSERT INTO FingerClient (Clientid, ClientName, RecStatus, Clientnumber) VALUES (2101, 'Main entrance', 0, '1');
INSERT INTO FingerClient (Clientid, ClientName, RecStatus, Clientnumber) VALUES (2102, 'Back door', 0, '2');
INSERT INTO FingerClient (Clientid, ClientName, RecStatus, Clientnumber) VALUES (2103, 'Lobby turnstile', 1, '3');
