-- The number of the last receipt, in one row (id 1). A checkout raises it in
-- its own transaction, so codes are gapless and unique without counting the
-- receipts. The row is first written from the count of the stored receipts,
-- so an older database continues its numbering.
CREATE TABLE IF NOT EXISTS `receipt_counter` (
  `id`          INT    NOT NULL AUTO_INCREMENT,
  `last_number` BIGINT NOT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB;
