-- The rows of the installer that wixl cannot write, added by `scripts/build msi` with msibuild
-- once wixl has built the package: one statement a line; @FILE_VERSION@ is the executable's
-- version in four parts.

-- The File table's version, so that Windows Installer compares versions when it replaces the file.
UPDATE `File` SET `Version` = '@FILE_VERSION@' WHERE `File` = 'ServiceExe'

-- What Windows keeps for the service's settings, as values on its own key, written on every
-- install: an upgrade deletes and recreates the service, and they come back with it.
-- Recovery: restart after 5 s, again after 5 s, then after 60 s each time; the count of failures
-- is reset after a day without one. The value is SERVICE_FAILURE_ACTIONS with 32-bit fields and
-- offsets for pointers: reset period 86400 s, no reboot message, no command, 3 actions at
-- offset 20, each a pair (SC_ACTION_RESTART = 1, delay in ms: 5000, 5000, 60000).
INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Value`, `Component_`) VALUES ('FailureActions', 2, 'SYSTEM\CurrentControlSet\Services\KESOHelperService', 'FailureActions', '#x8051010000000000000000000300000014000000010000008813000001000000881300000100000060ea0000', 'ServiceExecutable')
-- The recovery applies also when the service reports itself stopped with an exit code other
-- than 0, as it does when its port is taken, not only when its process dies.
INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Value`, `Component_`) VALUES ('FailureActionsOnNonCrashFailures', 2, 'SYSTEM\CurrentControlSet\Services\KESOHelperService', 'FailureActionsOnNonCrashFailures', '#1', 'ServiceExecutable')
-- SERVICE_SID_TYPE_UNRESTRICTED: the token carries NT SERVICE\KESOHelperService, to which files
-- and keys can be granted.
INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Value`, `Component_`) VALUES ('ServiceSidType', 2, 'SYSTEM\CurrentControlSet\Services\KESOHelperService', 'ServiceSidType', '#1', 'ServiceExecutable')
-- Every other privilege of LocalService is removed from the token, which launched programs
-- inherit: launching, the standard-error pipe and stopping a program need none but this one.
-- A REG_MULTI_SZ of one name that replaces any list there ([~] at both ends).
INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Value`, `Component_`) VALUES ('RequiredPrivileges', 2, 'SYSTEM\CurrentControlSet\Services\KESOHelperService', 'RequiredPrivileges', '[~]SeChangeNotifyPrivilege[~]', 'ServiceExecutable')

-- The Event Log source in the Application log; the executable holds its message table. It
-- reports errors only.
INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Value`, `Component_`) VALUES ('EventMessageFile', 2, 'SYSTEM\CurrentControlSet\Services\EventLog\Application\KESOHelperService', 'EventMessageFile', '#%[#ServiceExe]', 'ServiceExecutable')
INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Value`, `Component_`) VALUES ('TypesSupported', 2, 'SYSTEM\CurrentControlSet\Services\EventLog\Application\KESOHelperService', 'TypesSupported', '#1', 'ServiceExecutable')
-- The standard actions that write and remove them, where Windows Installer's own order puts them.
INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('RemoveRegistryValues', 2600)
INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('WriteRegistryValues', 5000)

-- configure-service, from the Binary table: deferred (2 + 1024) and elevated rather than
-- impersonated (2048), its exit code checked. It runs after the service is created and before
-- it is started, and not on removal, which deletes the service.
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('ConfigureService', 3074, 'ConfigureServiceExe', 'KESOHelperService')
INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES ('ConfigureService', 'NOT REMOVE~="ALL"', 5850)

-- Programs and Features shows where the product lives (type 51 sets a property, here right
-- after the directories are resolved).
INSERT INTO `CustomAction` (`Action`, `Type`, `Source`, `Target`) VALUES ('SetInstallLocation', 51, 'ARPINSTALLLOCATION', '[INSTALLDIR]')
INSERT INTO `InstallExecuteSequence` (`Action`, `Sequence`) VALUES ('SetInstallLocation', 1001)
