-- A counter sale by the id its page gave it, kept as long as its receipt: a
-- sale sent again after its answer was lost finds its id here and is answered
-- with the first one's receipt, storing nothing. The sale claims its id (no
-- receipt yet) before it takes its stock and sets `receipt_id` before its
-- commit, all in its own transaction: a second send of the same id waits on
-- the unique key for the first and then finds it. Ids are compared byte for
-- byte.
CREATE TABLE IF NOT EXISTS `counter_sale` (
  `id`         INT         NOT NULL AUTO_INCREMENT,
  `sale_id`    VARCHAR(64) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  `receipt_id` INT         NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `sale_id` (`sale_id`),
  FOREIGN KEY (`receipt_id`) REFERENCES `receipt` (`id`)
) ENGINE=InnoDB;
