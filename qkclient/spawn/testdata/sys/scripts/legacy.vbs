WScript.Echo "a script for the Windows script host"
