// Facts of the algorithms against the plug-ins.
