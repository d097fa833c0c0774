# Placeholder until the update backup and recovery transaction lands.
