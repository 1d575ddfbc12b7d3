-- A stored save of a table's cart, by the id its page gave it: a save sent
-- again after its answer was lost finds its id here and stores nothing twice.
-- Ids are compared byte for byte; those older than two days are deleted as
-- new ones are written (`ix_cart_save_saved_at` finds them).
CREATE TABLE IF NOT EXISTS `cart_save` (
  `id`           INT         NOT NULL AUTO_INCREMENT,
  `save_id`      VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `table_number` INT         NOT NULL,
  `saved_at`     DATETIME    NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `save_id` (`save_id`),
  KEY `ix_cart_save_saved_at` (`saved_at`)
) ENGINE=InnoDB;
