// Sources of this module are added beside this file.
